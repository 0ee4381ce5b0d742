// ClientLogger: the trace header, the unload path that must never hang, and
// LogError/LogTrace as the library calls them.
#include <winsock2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <process.h>

#include <string>
#include <vector>

#include "log/log_writer.h"
#include "rig/host_fixture.h"
#include "rig/iat_patch.h"
#include "rig/log_files.h"

namespace {

using ::testing::ElementsAre;

// A failed lookup gives an empty string, which makes the expected header line a bare key, just as
// the logger writes it when the name cannot be read.
std::string ComputerName() {
  char name[256];
  DWORD size = sizeof(name);
  return GetComputerNameA(name, &size) ? std::string(name) : std::string();
}

// The address the header should carry, found the way a host would.
std::string OwnAddress() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return std::string();
  std::string text;
  char host[256];
  if (gethostname(host, sizeof(host)) == 0) {
    // The entry belongs to the socket library, so the text is built from it before WSACleanup.
    const hostent* entry = gethostbyname(host);
    if (entry != nullptr && entry->h_addr_list[0] != nullptr) {
      const auto* a = reinterpret_cast<const unsigned char*>(entry->h_addr_list[0]);
      text = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
             std::to_string(a[3]);
    }
  }
  // Reached on failed lookups too, since the startup above succeeded and has to be paired.
  WSACleanup();
  return text;
}

// The library is linked into this program, so its imports are this
// program's; the stubs below replace them for one test.
struct SocketCalls {
  // LONG, because the stubs count with InterlockedIncrement.
  LONG startups = 0;
  LONG cleanups = 0;
};
// The stubs must keep the signatures of the functions they replace, so their counts and the way
// back to the real functions live in globals.
SocketCalls g_socketCalls;
rig::ImportPatch* g_startupPatch = nullptr;
rig::ImportPatch* g_cleanupPatch = nullptr;

// Counts and then forwards, so the lookup still works and a test sees the real number of calls. It
// goes through g_startupPatch, which is set only while a SocketCallCount exists.
int WSAAPI CountingStartup(WORD version, LPWSADATA data) {
  InterlockedIncrement(&g_socketCalls.startups);
  return reinterpret_cast<decltype(&WSAStartup)>(g_startupPatch->original())(version, data);
}
int WSAAPI CountingCleanup() {
  InterlockedIncrement(&g_socketCalls.cleanups);
  return reinterpret_cast<decltype(&WSACleanup)>(g_cleanupPatch->original())();
}
// Reports failure without forwarding, so the socket library is not started and the caller owes no
// WSACleanup.
int WSAAPI FailingStartup(WORD, LPWSADATA) {
  InterlockedIncrement(&g_socketCalls.startups);
  return WSASYSNOTREADY;
}
int WSAAPI FailingHostName(char*, int) { return SOCKET_ERROR; }
hostent* WSAAPI NoHostEntry(const char*) { return nullptr; }

// Counts WSAStartup and WSACleanup for the life of the object.
class SocketCallCount {
 public:
  // The patches are members and go in before the body sets the pointers that the stubs forward
  // through. Construct this object while no other thread is making socket calls.
  SocketCallCount()
      : startup_(GetModuleHandleA(nullptr), "WS2_32.dll", "WSAStartup",
                 reinterpret_cast<void*>(&CountingStartup)),
        cleanup_(GetModuleHandleA(nullptr), "WS2_32.dll", "WSACleanup",
                 reinterpret_cast<void*>(&CountingCleanup)) {
    // Each object starts from zero, whatever an earlier test left in the globals.
    g_socketCalls = SocketCalls{};
    g_startupPatch = &startup_;
    g_cleanupPatch = &cleanup_;
  }
  ~SocketCallCount() {
    g_startupPatch = nullptr;
    g_cleanupPatch = nullptr;
  }
  // Tests assert this first: with a patch not in place, a count of zero would prove nothing.
  bool active() const { return startup_.active() && cleanup_.active(); }

 private:
  rig::ImportPatch startup_;
  rig::ImportPatch cleanup_;
};

// Gives each test its own log directory and a logger that is not yet configured. A test calls
// Configure first, and installs its import patches after that, so that they cover only the logging
// calls.
class ClientLoggerTest : public ::testing::Test {
 protected:
  // Some tests point g_logger at logger_. This body runs before the members are destroyed, so the
  // global does not outlive the object it points to.
  ~ClientLoggerTest() override { g_logger = nullptr; }

  void Configure(bool traceSwitch) {
    // The switch needs to exist only during Configure, because the writer reads it there and not
    // again.
    const rig::TraceSwitchScope scope(traceSwitch);
    ASSERT_EQ(logger_.Configure(env_.logDirectory().c_str(), "zendarix", 10240, 204800, 256, 1024),
              0);
  }
  std::vector<std::string> TraceLines() const {
    return rig::ReadTraceLines(env_.logFile("zendarix.F1"));
  }

  // Declared before logger_ and so destroyed after it: the log directory outlasts the logger that
  // writes to it.
  rig::HostEnvironment env_;
  ClientLogger logger_;
};

// ---- The header --------------------------------------------------------------

TEST_F(ClientLoggerTest, HeaderOnceInFrontOfTheFirstRecord) {
  const std::string address = OwnAddress();
  ASSERT_FALSE(address.empty()) << "this host's name does not resolve";
  Configure(true);
  EXPECT_EQ(logger_.Trace("--- pipe init infomation ---", nullptr, nullptr, -1), 0);
  EXPECT_EQ(logger_.Trace(nullptr, "pipe name", "\\\\.\\pipe\\x", -1), 0);
  EXPECT_THAT(TraceLines(),
              ElementsAre("  *** trace-start ***", "  --- computer infomation ---",
                          "<computer name>" + ComputerName(), "<ip address>" + address,
                          "  --- pipe init infomation ---", "<pipe name>\\\\.\\pipe\\x"));
}

// The header's address lookup is done by the first Trace even with tracing off, and its result is
// kept as done: two calls give one startup and one cleanup. Moving the lookup behind the trace
// switch would break this test.
TEST_F(ClientLoggerTest, TracingOffStillLooksUpOnceAndWritesNothing) {
  Configure(false);
  const SocketCallCount count;
  ASSERT_TRUE(count.active());
  logger_.Trace("--- pipe init infomation ---", nullptr, nullptr, -1);
  logger_.Trace("--- pipe init infomation ---", nullptr, nullptr, -1);
  EXPECT_EQ(g_socketCalls.startups, 1);
  EXPECT_EQ(g_socketCalls.cleanups, 1);
  EXPECT_FALSE(rig::FileExists(env_.logFile("zendarix.F1")));
}

// One step of the address lookup that is made to fail, by the imported function to replace and the
// stub to put there.
struct LookupFailure {
  const char* name;
  const char* function;
  void* stub;
  LONG cleanups;  // WSACleanup once the library was started, never otherwise
};

// WithParamInterface adds the parameter without a second ::testing::Test base, which TestWithParam
// would bring in beside the fixture's own.
class AddressLookupFailureTest : public ClientLoggerTest,
                                 public ::testing::WithParamInterface<LookupFailure> {};

TEST_P(AddressLookupFailureTest, IpAddressKeyHasNoValue) {
  const LookupFailure& c = GetParam();
  Configure(true);
  const SocketCallCount count;
  ASSERT_TRUE(count.active());
  // Installed after the counting patches and destroyed before them. In the Startup case it sits on
  // top of CountingStartup, and its stub does not forward.
  const rig::ImportPatch fail(GetModuleHandleA(nullptr), "WS2_32.dll", c.function, c.stub);
  ASSERT_TRUE(fail.active());
  logger_.Trace("h", nullptr, nullptr, -1);
  // A failed lookup costs the address alone: the key is still written, and so is the record that
  // triggered the header.
  EXPECT_THAT(TraceLines(), ElementsAre("  *** trace-start ***", "  --- computer infomation ---",
                                        "<computer name>" + ComputerName(), "<ip address>", "  h"));
  EXPECT_EQ(g_socketCalls.cleanups, c.cleanups);
}

// A failed startup leaves nothing to clean up, so 0. The other two steps fail after a successful
// startup, so the logger must still call WSACleanup once.
INSTANTIATE_TEST_SUITE_P(
    Steps, AddressLookupFailureTest,
    ::testing::Values(
        LookupFailure{"Startup", "WSAStartup", reinterpret_cast<void*>(&FailingStartup), 0},
        LookupFailure{"HostName", "gethostname", reinterpret_cast<void*>(&FailingHostName), 1},
        LookupFailure{"NoHostEntry", "gethostbyname", reinterpret_cast<void*>(&NoHostEntry), 1}),
    [](const ::testing::TestParamInfo<LookupFailure>& p) { return p.param.name; });

BOOL WINAPI FailingComputerName(LPSTR, LPDWORD) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

TEST_F(ClientLoggerTest, UnreadableComputerNameLeavesTheKeyEmpty) {
  Configure(true);
  // ComputerName() in this file uses the same import and would fail too, so the expected line
  // below is spelled out as the bare key.
  const rig::ImportPatch fail(GetModuleHandleA(nullptr), "KERNEL32.dll", "GetComputerNameA",
                              reinterpret_cast<void*>(&FailingComputerName));
  ASSERT_TRUE(fail.active());
  // Makes the address empty as well, so the expected lines do not depend on this host's name
  // resolving.
  const rig::ImportPatch noAddress(GetModuleHandleA(nullptr), "WS2_32.dll", "WSAStartup",
                                   reinterpret_cast<void*>(&FailingStartup));
  logger_.Trace("h", nullptr, nullptr, -1);
  EXPECT_THAT(TraceLines(), ElementsAre("  *** trace-start ***", "  --- computer infomation ---",
                                        "<computer name>", "<ip address>", "  h"));
}

// ---- Unload ------------------------------------------------------------------

class TraceAtDetachTest : public ClientLoggerTest, public ::testing::WithParamInterface<bool> {};

// No Trace has run, so the header is still owed when the library detaches. It is written with the
// computer name but an empty address, because socket calls are not to be made at that point. Both
// ways of unloading must behave alike.
TEST_P(TraceAtDetachTest, OwedHeaderIsWrittenWithoutTheSocketLibrary) {
  Configure(true);
  const SocketCallCount count;
  ASSERT_TRUE(count.active());
  EXPECT_EQ(logger_.TraceAtDetach("*** trace-end ***", GetParam()), 0);
  EXPECT_EQ(g_socketCalls.startups, 0);
  EXPECT_THAT(TraceLines(),
              ElementsAre("  *** trace-start ***", "  --- computer infomation ---",
                          "<computer name>" + ComputerName(), "<ip address>",
                          "  *** trace-end ***"));
}

TEST_P(TraceAtDetachTest, FollowsTheRecordsWhenTheHeaderIsDone) {
  Configure(true);
  logger_.Trace("--- pipe init infomation ---", nullptr, nullptr, -1);
  logger_.TraceAtDetach("*** trace-end ***", GetParam());
  const auto lines = TraceLines();
  // Four header lines at 0 to 3, then the record at 4 and the end mark at 5. The assertion also
  // guards the indexing below.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "  *** trace-start ***");
  EXPECT_EQ(lines[4], "  --- pipe init infomation ---");
  EXPECT_EQ(lines[5], "  *** trace-end ***");
}

// The parameter is TraceAtDetach's second argument: true when the whole process is ending, false
// when only the library is being unloaded.
INSTANTIATE_TEST_SUITE_P(Unload, TraceAtDetachTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "ProcessEnding" : "FreeLibrary";
                         });

// A thread that stops inside the logger with a lock held, as a thread killed
// at process exit would have: `entered` is set once it is there, and it
// stays until `release` is set.
HANDLE g_entered = nullptr;
// Both events are manual-reset, so once set this one lets through the holder and whoever else
// reaches StopHere later.
HANDLE g_release = nullptr;
// The real function, which StoppingCreateFile must call directly; going through the patched import
// would lead back to the stub.
decltype(&CreateFileA) g_realCreateFile = nullptr;
// Set to 1 to make the next CreateFileA through the patch stop. The first caller takes it back to
// 0.
volatile LONG g_stopOnce = 0;

void StopHere() {
  SetEvent(g_entered);
  WaitForSingleObject(g_release, INFINITE);
}

// Runs inside the header's address lookup, while the logger holds its instance lock. After the
// release it reports no host, so the header gets an empty address.
hostent* WSAAPI StoppingHostLookup(const char*) {
  StopHere();
  return nullptr;
}

HANDLE WINAPI StoppingCreateFile(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                 DWORD disposition, DWORD flags, HANDLE templ) {
  // The exchange tests and disarms in one step, so exactly one open stops. The holder's later
  // opens and those of other threads go straight to the real function.
  if (InterlockedExchange(&g_stopOnce, 0) == 1) StopHere();
  return g_realCreateFile(path, access, share, sa, disposition, flags, templ);
}

unsigned __stdcall TraceFirstRecord(void* logger) {
  static_cast<ClientLogger*>(logger)->Trace("--- pipe init infomation ---", nullptr, nullptr, -1);
  return 0;
}

unsigned __stdcall WriteOneError(void* logger) {
  static_cast<ClientLogger*>(logger)->WriteError(1, 2, 3);
  return 0;
}

unsigned __stdcall DetachEnding(void* logger) {
  static_cast<ClientLogger*>(logger)->TraceAtDetach("*** trace-end ***", true);
  return 0;
}

// Null when the thread could not be started, since _beginthreadex returns 0 then. The caller owns
// the handle.
HANDLE Start(unsigned(__stdcall* body)(void*), void* argument) {
  return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, argument, 0, nullptr));
}

// Parks one thread inside the logger with a lock held and then checks that a detach at process end
// returns anyway. The order is: patch the function to stop in, StartHolder, DetachMustReturn,
// ReleaseHolder, and only then read the files.
class HeldLockTest : public ClientLoggerTest {
 protected:
  HeldLockTest() {
    g_entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~HeldLockTest() override {
    // The holder still uses the events and the logger, so it is joined before the handles are
    // closed. The base class's logger_ is destroyed later. This also covers a test that left early
    // on a failed assertion.
    ReleaseHolder();
    CloseHandle(g_entered);
    CloseHandle(g_release);
  }

  // Starts the thread that stops inside the logger; true once it is there.
  bool StartHolder(unsigned(__stdcall* body)(void*)) {
    holder_ = Start(body, &logger_);
    if (holder_ == nullptr) return false;
    // Waiting for the thread as well keeps the test from hanging when the holder runs to its end
    // without stopping. That case returns false.
    const HANDLE either[2] = {g_entered, holder_};
    return WaitForMultipleObjects(2, either, FALSE, INFINITE) == WAIT_OBJECT_0;
  }

  // Lets the holder finish; the logger outlives it.
  void ReleaseHolder() {
    // Set before the null check and harmless when repeated, since the tests call this themselves
    // and the destructor calls it again.
    SetEvent(g_release);
    if (holder_ == nullptr) return;
    WaitForSingleObject(holder_, INFINITE);
    CloseHandle(holder_);
    holder_ = nullptr;
  }

  // TraceAtDetach for an ending process, on a thread of its own so that a
  // hang shows as a failure rather than as the test's timeout.
  void DetachMustReturn() {
    const HANDLE detach = Start(&DetachEnding, &logger_);
    ASSERT_NE(detach, nullptr);
    const DWORD waited = WaitForSingleObject(detach, 20000);
    // If the detach is stuck, freeing the holder lets it go on. The unbounded wait below can then
    // end, and the thread does not outlive the logger it uses.
    if (waited != WAIT_OBJECT_0) SetEvent(g_release);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "TraceAtDetach waited for a held lock";
    WaitForSingleObject(detach, INFINITE);
    CloseHandle(detach);
  }

  HANDLE holder_ = nullptr;
};

// The holder stops in the host lookup with the instance lock taken. The detach gives up its own
// record, so no trace-end line appears, while the holder's header and record are complete after
// the release.
TEST_F(HeldLockTest, InstanceLockHeldAtProcessEndDropsTheRecord) {
  Configure(true);
  const rig::ImportPatch stop(GetModuleHandleA(nullptr), "WS2_32.dll", "gethostbyname",
                              reinterpret_cast<void*>(&StoppingHostLookup));
  ASSERT_TRUE(stop.active());
  ASSERT_TRUE(StartHolder(&TraceFirstRecord));

  DetachMustReturn();
  ReleaseHolder();
  EXPECT_THAT(TraceLines(), ElementsAre("  *** trace-start ***", "  --- computer infomation ---",
                                        "<computer name>" + ComputerName(), "<ip address>",
                                        "  --- pipe init infomation ---"));
}

TEST_F(HeldLockTest, FileLockHeldAtProcessEndDropsTheRecord) {
  Configure(true);
  // Taken from kernel32's export table and stored before the patch goes in, so the stub has a real
  // function to call from its first use.
  g_realCreateFile = rig::BindExport<decltype(&CreateFileA)>(GetModuleHandleA("kernel32.dll"), "CreateFileA");
  const rig::ImportPatch stop(GetModuleHandleA(nullptr), "KERNEL32.dll", "CreateFileA",
                              reinterpret_cast<void*>(&StoppingCreateFile));
  ASSERT_TRUE(stop.active());
  // Armed only now, so that the open that stops is the holder's, made with the file lock held.
  g_stopOnce = 1;
  ASSERT_TRUE(StartHolder(&WriteOneError));

  DetachMustReturn();
  ReleaseHolder();
  // The detach wrote nothing at all, not even part of the header, while the held error line still
  // arrived in full.
  EXPECT_FALSE(rig::FileExists(env_.logFile("zendarix.F1")));
  EXPECT_THAT(rig::ReadErrorEntries(env_.logFile("zendarix.1")),
              ElementsAre(rig::ErrorEntry{1, 2, 3}));

  // The header is still owed once the lock is free.
  logger_.TraceAtDetach("*** trace-end ***", true);
  EXPECT_THAT(TraceLines(), ElementsAre("  *** trace-start ***", "  --- computer infomation ---",
                                        "<computer name>" + ComputerName(), "<ip address>",
                                        "  *** trace-end ***"));
}

// ---- LogError and LogTrace -----------------------------------------------------

TEST_F(ClientLoggerTest, LogErrorWritesTheLastErrorAndKeepsIt) {
  // Errors are written with tracing off too, so the trace switch plays no part here.
  Configure(false);
  g_logger = &logger_;
  SetLastError(ERROR_PIPE_BUSY);
  LogError(3, 0x0104);
  // Checked straight after the call, before file reads that could change the last error
  // themselves.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  EXPECT_THAT(rig::ReadErrorEntries(env_.logFile("zendarix.1")),
              ElementsAre(rig::ErrorEntry{3, 0x0104, ERROR_PIPE_BUSY}));
}

TEST_F(ClientLoggerTest, LogTraceKeepsTheLastError) {
  // With tracing on, this first record also brings the header with its name and socket lookups,
  // and the caller's last error has to survive all of that.
  Configure(true);
  g_logger = &logger_;
  SetLastError(ERROR_BROKEN_PIPE);
  LogTrace("--- pipe init infomation ---", nullptr, nullptr, -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(TraceLines().back(), "  --- pipe init infomation ---");
}

TEST_F(ClientLoggerTest, WithoutLoggerNothingIsWrittenAndTheLastErrorStays) {
  // logger_ is configured and able to write, so the missing files below show that a null g_logger
  // stops both calls, not that a switch is off.
  Configure(true);
  g_logger = nullptr;
  SetLastError(ERROR_FILE_NOT_FOUND);
  LogError(1, 1);
  LogTrace("h", "k", "v", -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(rig::FileExists(env_.logFile("zendarix.1")));
  EXPECT_FALSE(rig::FileExists(env_.logFile("zendarix.F1")));
}

}  // namespace
