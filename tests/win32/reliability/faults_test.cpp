// Faults from outside the library, as a host meets them: the service
// process dying in the middle of a large reply, a download wait that never
// ends, the log directory gone, log files held open by another program, and
// the library loaded again after an unload. Each test prints one "figure:"
// line with what it injected and checked; ZX_FULL (non-empty) runs the full
// sizes.
//
// Covered elsewhere: FreeLibrary with downloads outstanding is
// UnloadTest.OutstandingDownloadsCompleteAndTheLibraryGoesAfterTheLast
// (dll/downloads_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reliability/hostile_model.h"
#include "reliability/reliability_rig.h"
#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/leak_count.h"
#include "rig/log_files.h"
#include "rig/message_window.h"
#include "zendarix.h"

namespace {

using ::testing::AnyOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Code = rig::ErrorCode;

constexpr UINT kDoneMessage = WM_APP + 0x46;
constexpr LPARAM kFailed = static_cast<LPARAM>(E_FAIL);  // sign-extended in a 64-bit host
constexpr DWORD kUntouched = 0xDEADBEEF;
// Generous: only there so that a fault fails the test instead of hanging it.
constexpr DWORD kBoundMs = 20000;

std::string TestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

template <typename Fn>
Fn ExportOf(const rig::HostEnvironment& env, const char* name) {
  const Fn fn = env.Export<Fn>(name);
  EXPECT_NE(fn, nullptr) << name;
  return fn;
}

// Polls `done` until it holds or the bound has passed.
template <typename Predicate>
bool Eventually(Predicate done) {
  const DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start >= kBoundMs) return false;
    Sleep(10);
  }
  return true;
}

// The completion messages by number: pumped until `count` numbers have
// come or the bound has passed, taking all that are queued each time; with
// 0, what is queued now.
std::map<WPARAM, LPARAM> AwaitByNumber(rig::MessageWindow* window, size_t count) {
  std::map<WPARAM, LPARAM> got;
  const DWORD start = GetTickCount();
  for (;;) {
    for (const rig::Completion& c : window->Queued()) got[c.number] = c.outcome;
    if (got.size() >= count || GetTickCount() - start >= kBoundMs) return got;
    window->Wait(50);
  }
}

// zx_fault_helper.exe, started with `arguments` after its mode and this
// process's id; terminated and released at the end.
class HelperProcess {
 public:
  HelperProcess(const std::string& mode, const std::vector<std::string>& arguments) {
    std::string commandLine = "\"" + rig::BuildDirectory() + "\\zx_fault_helper.exe\" " + mode +
                              " " + std::to_string(GetCurrentProcessId());
    for (const std::string& a : arguments) commandLine += " \"" + a + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info_)) {
      info_ = PROCESS_INFORMATION{};
    }
  }
  ~HelperProcess() {
    Kill();
    if (info_.hThread != nullptr) CloseHandle(info_.hThread);
    if (info_.hProcess != nullptr) CloseHandle(info_.hProcess);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool started() const { return info_.hProcess != nullptr; }
  // Waits for `ready`, set by the helper; false when it ended first or the
  // bound passed.
  bool WaitReady(HANDLE ready) const {
    const HANDLE both[2] = {ready, info_.hProcess};
    return WaitForMultipleObjects(2, both, FALSE, kBoundMs) == WAIT_OBJECT_0;
  }
  // As a crash would end it: at once, without any clean-up of its own.
  void Kill() {
    if (info_.hProcess == nullptr) return;
    TerminateProcess(info_.hProcess, 9);
    WaitForSingleObject(info_.hProcess, kBoundMs);
  }

 private:
  PROCESS_INFORMATION info_ = {};
};

// A name for a kernel object, unique to this process and this use.
std::string UniqueName(const char* what) {
  static int counter = 0;
  return "zx-faults-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter) +
         "-" + what;
}

// A handle of the test's own, closed at the end.
struct OwnedHandle {
  HANDLE handle;
  explicit OwnedHandle(HANDLE h) : handle(h) {}
  ~OwnedHandle() {
    if (handle != nullptr) CloseHandle(handle);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
};

// A named event, for the helper to set.
struct NamedEvent : OwnedHandle {
  explicit NamedEvent(const std::string& n = UniqueName("event"))
      : OwnedHandle(CreateEventA(nullptr, TRUE, FALSE, n.c_str())), name(n) {}
  std::string name;
};

// ---- The in-process service and one call of every kind --------------------

std::vector<uint8_t> Fields(std::initializer_list<uint32_t> fields, const std::string& bytes) {
  std::vector<uint8_t> body = rig::Le32s(fields);
  rig::Append(&body, bytes);
  return body;
}

// The download number a function-11 request names (0 when its body is short).
uint32_t NumberInWaitBody(const rig::Request& r) { return hostile::FieldAt(r.body, 8); }

// One round of EveryCall: calls checked, and service exchanges (the
// worker's wait included).
constexpr size_t kCallsPerRound = 8;
constexpr size_t kExchangesPerRound = 8;

class ReliabilityFaults : public ::testing::Test {
 protected:
  void TearDown() override {
    if (stuck_ != nullptr) SetEvent(stuck_);
    service_.reset();
    if (env_ != nullptr && env_->module() != nullptr) {
      EXPECT_TRUE(env_->UnloadAndWait(kBoundMs));
    }
    if (stuck_ != nullptr) CloseHandle(stuck_);
  }

  void Load(const rig::HostOptions& options) {
    ASSERT_NE(window_.hwnd(), nullptr);
    env_ = std::make_unique<rig::HostEnvironment>(options);
    ASSERT_NE(env_->Load(), nullptr) << GetLastError();
  }

  // Answers every function with a value of its own; the wait of download
  // `stuckNumber` is held until the test ends.
  void StartService(uint32_t stuckNumber = 0) {
    stuck_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stuck_, nullptr);
    const HANDLE stuck = stuck_;
    service_ = std::make_unique<rig::FakeService>(
        env_->pipeName(), [this, stuck, stuckNumber](const rig::Request& r) {
          switch (r.function) {
            case 8: return rig::Reply::Normal(rig::Le32s({0x11}));
            case 1: return rig::Reply::Normal(rig::Le32s({0x22}));
            case 2: return rig::Reply::Normal(Fields({0x33, 11, 0}, "image bytes"));
            case 12: return rig::Reply::Normal(rig::Le32s({0x44}));
            case 14: return rig::Reply::Normal(Fields({1, 8, 0}, "name.txt"));
            case 6: return rig::Reply::Normal(Fields({0x55, 2, 0, 9, 0, 0, 0, 0}, "xy"));
            case 10: return rig::Reply::Normal(rig::Le32s({1, 1, ++nextNumber_, 0, 0}));
            case 11: {
              const uint32_t number = NumberInWaitBody(r);
              rig::Reply reply = rig::Reply::Normal(rig::Le32s({1, number * 3}));
              if (number == stuckNumber) reply.holdUntil = stuck;
              return reply;
            }
            default: return rig::Reply::Normal(rig::Le32s({0}));
          }
        });
    ASSERT_TRUE(service_->listening());
  }

  DWORD StartDownload() {
    DWORD number = kUntouched;
    const auto start = ExportOf<decltype(&Tx_OleURLStartDownload)>(*env_, "Tx_OleURLStartDownload");
    EXPECT_EQ(start(window_.hwnd(), kDoneMessage, "http://host/file", &number, 0), 1u);
    return number;
  }

  // One call of every service-calling export, each checked against what the
  // service answered; a download started and its message awaited.
  void EveryCall() {
    const rig::HostEnvironment& env = *env_;
    EXPECT_EQ(ExportOf<decltype(&Tx_OleURLConnect)>(env, "Tx_OleURLConnect")(), 0x11u);
    EXPECT_EQ(ExportOf<decltype(&Tx_URLSetURLPath)>(env, "Tx_URLSetURLPath")(1, "http://host/p"),
              0x22u);
    LPVOID image = nullptr;
    DWORD size = 0;
    EXPECT_EQ(ExportOf<decltype(&Tx_URLGetDataFile)>(env, "Tx_URLGetDataFile")("data.bin", &image,
                                                                               &size),
              0x33u);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(image), size), "image bytes");
    EXPECT_EQ(ExportOf<decltype(&Tx_URLDeleteFileImage)>(env, "Tx_URLDeleteFileImage")(image), 0u);
    EXPECT_EQ(ExportOf<decltype(&Tx_OleURLCanselDownload)>(env, "Tx_OleURLCanselDownload")(5),
              0x44u);
    char name[16] = {};
    EXPECT_EQ(ExportOf<decltype(&Tx_OleURLGetDownloadFileName)>(
                  env, "Tx_OleURLGetDownloadFileName")(5, name, sizeof(name)),
              1u);
    EXPECT_STREQ(name, "name.txt");
    char buffer1[4] = "abc";
    ConnectIoBlock io = {};
    io.buffer1 = buffer1;
    io.length1 = 3;
    io.word = 1;
    EXPECT_EQ(ExportOf<decltype(&wti_connect_io)>(env, "wti_connect_io")(&io, 0, nullptr), 0x55u);
    EXPECT_EQ(io.length1, 2u);
    EXPECT_EQ(io.word, 9u);
    EXPECT_EQ(std::string(buffer1, 2), "xy");
    const DWORD number = StartDownload();
    const auto got = AwaitByNumber(&window_, 1);
    EXPECT_THAT(got, ElementsAre(std::make_pair(WPARAM{number}, LPARAM(number * 3))));
  }

  // A call refused before any exchange: one error line (9, 0001).
  void RefusedCall() {
    LPVOID image = reinterpret_cast<LPVOID>(0x1234);
    DWORD size = kUntouched;
    EXPECT_EQ(ExportOf<decltype(&Tx_URLGetDataFile)>(*env_, "Tx_URLGetDataFile")(nullptr, &image,
                                                                                 &size),
              TX_ERR_PARAM);
  }

  rig::MessageWindow window_{kDoneMessage};
  std::unique_ptr<rig::HostEnvironment> env_;
  std::unique_ptr<rig::FakeService> service_;
  HANDLE stuck_ = nullptr;
  uint32_t nextNumber_ = 0;
};

size_t CountLine(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

size_t CountCode(const std::vector<Code>& codes, Code code) {
  return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
}

// ---- The service process killed in the middle of a 16 MiB reply ----------

struct Fetched {
  decltype(&Tx_URLGetDataFile) fetch;
  LPVOID image = reinterpret_cast<LPVOID>(0x1234);
  DWORD size = kUntouched;
  DWORD result = 0;
};

DWORD WINAPI FetchOnce(void* parameter) {
  auto* f = static_cast<Fetched*>(parameter);
  f->result = f->fetch("big.bin", &f->image, &f->size);
  return 0;
}

TEST_F(ReliabilityFaults, ServiceKilledInTheMiddleOfA16MiBReplyFailsTheCallAndEveryDownload) {
  const size_t downloads = reliability::FullSize() ? 64 : 8;
  constexpr uint32_t kReplyBytes = 16u << 20;
  ASSERT_NO_FATAL_FAILURE(Load(rig::HostOptions()));

  // Downloads wait on the block's pipe; the fetch goes to a second pipe of
  // the same process (the library reads the block at every call).
  const std::string waitPipe = env_->pipeName();
  const std::string suffix = env_->block().pipeSuffix;
  strcpy(env_->block().pipeSuffix, (suffix + "-fetch").c_str());
  const std::string fetchPipe = env_->pipeName();
  strcpy(env_->block().pipeSuffix, suffix.c_str());

  NamedEvent ready, half;
  const std::string waitingName = UniqueName("waiting");
  const OwnedHandle waiting(CreateSemaphoreA(nullptr, 0, 1000, waitingName.c_str()));
  ASSERT_NE(waiting.handle, nullptr);
  HelperProcess service("serve", {waitPipe, fetchPipe, std::to_string(kReplyBytes), ready.name,
                                  waitingName, half.name});
  ASSERT_TRUE(service.started()) << GetLastError();
  ASSERT_TRUE(service.WaitReady(ready.handle));

  // One download completes first: what the process sets up once for a
  // download wait is not the faults'.
  const DWORD warmUp = StartDownload();
  ASSERT_EQ(warmUp, 1u);
  ASSERT_THAT(AwaitByNumber(&window_, 1), ElementsAre(std::make_pair(WPARAM{1}, LPARAM{3})));

  const long handles = rig::CountProcessHandles();
  ASSERT_GT(handles, 0);
  std::map<WPARAM, LPARAM> expected;
  {
    rig::HeapWatch heap(env_->module());
    ASSERT_TRUE(heap.active());
    for (size_t i = 0; i < downloads; ++i) expected[StartDownload()] = kFailed;
    ASSERT_EQ(expected.size(), downloads);
    for (size_t i = 0; i < downloads; ++i) {
      ASSERT_EQ(WaitForSingleObject(waiting.handle, kBoundMs), WAIT_OBJECT_0) << "wait " << i;
    }

    strcpy(env_->block().pipeSuffix, (suffix + "-fetch").c_str());
    env_->Publish();
    // Outlives a fetch that never ends (the test then fails at the bound).
    auto* pending = new Fetched;
    pending->fetch = ExportOf<decltype(&Tx_URLGetDataFile)>(*env_, "Tx_URLGetDataFile");
    bool halfSent = false;
    bool stillReading = false;
    {
      const OwnedHandle thread(CreateThread(nullptr, 0, FetchOnce, pending, 0, nullptr));
      ASSERT_NE(thread.handle, nullptr);
      halfSent = WaitForSingleObject(half.handle, kBoundMs) == WAIT_OBJECT_0;
      stillReading = WaitForSingleObject(thread.handle, 0) == WAIT_TIMEOUT;
      service.Kill();
      ASSERT_EQ(WaitForSingleObject(thread.handle, kBoundMs), WAIT_OBJECT_0);
    }
    const Fetched fetched = *pending;
    delete pending;
    ASSERT_TRUE(halfSent);
    EXPECT_TRUE(stillReading);

    EXPECT_EQ(fetched.result, TX_ERR_SERVICE);
    EXPECT_EQ(fetched.image, reinterpret_cast<LPVOID>(0x1234));
    EXPECT_EQ(fetched.size, kUntouched);
    EXPECT_EQ(AwaitByNumber(&window_, downloads), expected);
    // Each worker frees its job after posting; the last may still be on
    // its way out.
    EXPECT_TRUE(Eventually([&heap] { return heap.live() == 0; })) << heap.live();
  }
  EXPECT_TRUE(Eventually([handles] { return rig::CountProcessHandles() == handles; }))
      << rig::CountProcessHandles() << " handles, " << handles << " before";

  // The fetch: its body read, the transport's read line, its own line. Each
  // worker: its header read, the read line, its own line. Threads' lines
  // interleave, so they are counted. Many lines fill file 1 and go on in
  // file 2.
  auto codes = rig::ReadErrorCodes(env_->logFile("zendarix.1"));
  const auto more = rig::ReadErrorCodes(env_->logFile("zendarix.2"));
  codes.insert(codes.end(), more.begin(), more.end());
  EXPECT_EQ(codes.size(), 3 * (downloads + 1));
  EXPECT_EQ(CountCode(codes, {9, 0x000B}), 1u);
  EXPECT_EQ(CountCode(codes, {0x000D, 0x000B}), downloads);
  EXPECT_EQ(CountCode(codes, {0x201, 5}), downloads + 1);
  EXPECT_EQ(CountCode(codes, {0x203, 2}) + CountCode(codes, {0x203, 4}), downloads);
  const auto fetchLine = std::find(codes.begin(), codes.end(), Code{9, 0x000B});
  const auto bodyLine = std::find_if(codes.begin(), codes.end(), [](const Code& c) {
    return c.first == 0x203 && (c.second == 6 || c.second == 8 || c.second == 9);
  });
  ASSERT_TRUE(bodyLine < fetchLine);
  printf("figure: %s: service process killed after %u of %u reply bytes sent (the fetch failed "
         "at %04X/%04X), %zu downloads outstanding, %zu E_FAIL messages, %zu error lines checked, "
         "handles %ld before and after, heap blocks back to 0\n",
         TestName().c_str(), kReplyBytes / 2, kReplyBytes, bodyLine->first, bodyLine->second,
         downloads, expected.size(), codes.size(), handles);
}

// ---- A function-11 wait that never ends ------------------------------------

TEST_F(ReliabilityFaults, WaitThatNeverEndsLeavesEveryOtherCallWorking) {
  const size_t rounds = reliability::FullSize() ? 50 : 5;
  ASSERT_NO_FATAL_FAILURE(Load(rig::HostOptions()));
  ASSERT_NO_FATAL_FAILURE(StartService(1));
  const DWORD stuck = StartDownload();
  ASSERT_EQ(stuck, 1u);
  ASSERT_TRUE(service_->WaitForRequests(2, kBoundMs));

  for (size_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    EveryCall();
  }
  // Still outstanding, and it completes as soon as the service answers.
  EXPECT_EQ(AwaitByNumber(&window_, 0).size(), 0u);
  SetEvent(stuck_);
  EXPECT_THAT(AwaitByNumber(&window_, 1), ElementsAre(std::make_pair(WPARAM{1}, LPARAM{3})));
  EXPECT_THAT(rig::ReadErrorCodes(env_->logFile("zendarix.1")), IsEmpty());
  printf("figure: %s: 1 wait held through %zu rounds of calls to every other export, %zu calls "
         "answered right, no error line\n",
         TestName().c_str(), rounds, rounds * kCallsPerRound);
}

// ---- The log directory missing ---------------------------------------------

TEST_F(ReliabilityFaults, MissingLogDirectoryLeavesCallsAloneAndCreatesNothing) {
  const size_t rounds = reliability::FullSize() ? 20 : 2;
  rig::HostOptions options;
  options.createAdmFolder = false;
  options.traceSwitch = true;
  ASSERT_NO_FATAL_FAILURE(Load(options));
  ASSERT_NO_FATAL_FAILURE(StartService());
  for (size_t round = 0; round < rounds; ++round) {
    EveryCall();
    RefusedCall();
  }
  ASSERT_TRUE(env_->UnloadAndWait(kBoundMs));

  EXPECT_EQ(GetFileAttributesA(env_->logDirectory().c_str()), INVALID_FILE_ATTRIBUTES);
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((env_->logRoot() + "*").c_str(), &found);
  std::vector<std::string> names;
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0) {
        names.push_back(found.cFileName);
      }
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  EXPECT_THAT(names, IsEmpty());
  EXPECT_EQ(service_->requests().size(), rounds * kExchangesPerRound);
  printf("figure: %s: %zu calls answered right and %zu refused with the log directory missing, "
         "no file created\n",
         TestName().c_str(), rounds * kCallsPerRound, rounds);
}

// ---- Log files held open by another process ---------------------------------

struct HeldCase {
  const char* label;
  std::vector<const char*> held;
  const char* errorFile;  // where the error lines must be; null: nowhere
  const char* traceFile;  // where the trace must be; null: nowhere
};

class HeldLogFiles : public ReliabilityFaults, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldLogFiles, LinesGoToAFreeFileAndCallsGoOn) {
  const HeldCase& c = GetParam();
  const size_t rounds = reliability::FullSize() ? 20 : 2;
  rig::HostOptions options;
  options.traceSwitch = true;
  env_ = std::make_unique<rig::HostEnvironment>(options);
  std::vector<std::string> paths;
  for (const char* name : c.held) paths.push_back(env_->logFile(name));
  NamedEvent ready;
  std::vector<std::string> arguments = {ready.name};
  arguments.insert(arguments.end(), paths.begin(), paths.end());
  HelperProcess holder("hold", arguments);
  ASSERT_TRUE(holder.started()) << GetLastError();
  ASSERT_TRUE(holder.WaitReady(ready.handle));

  ASSERT_NE(env_->Load(), nullptr);
  ASSERT_NO_FATAL_FAILURE(StartService());
  for (size_t round = 0; round < rounds; ++round) {
    EveryCall();
    RefusedCall();
  }
  ASSERT_TRUE(env_->UnloadAndWait(kBoundMs));  // the trace ends while still held
  holder.Kill();

  size_t linesChecked = 0;
  for (const char* name : {"zendarix.1", "zendarix.2", "zendarix.F1", "zendarix.F2"}) {
    SCOPED_TRACE(name);
    const std::string path = env_->logFile(name);
    const bool errorFile = c.errorFile != nullptr && strcmp(name, c.errorFile) == 0;
    const bool traceFile = c.traceFile != nullptr && strcmp(name, c.traceFile) == 0;
    if (errorFile) {
      const auto entries = rig::ReadErrorCodes(path);
      EXPECT_EQ(entries.size(), rounds);
      EXPECT_THAT(entries, Each(Code{9, 1}));
      linesChecked += entries.size();
    } else if (traceFile) {
      const auto lines = rig::ReadTraceLines(path);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front(), "  *** trace-start ***");
      EXPECT_EQ(lines.back(), "  *** trace-end ***");
      EXPECT_EQ(CountLine(lines, "  --- pipe init infomation ---"), rounds * kExchangesPerRound);
      linesChecked += lines.size();
    } else {
      std::string bytes;
      // A held file is there, empty; the other files never came to be.
      const bool held = std::find(paths.begin(), paths.end(), path) != paths.end();
      EXPECT_EQ(rig::ReadWholeFile(path, &bytes), held);
      EXPECT_EQ(bytes, "");
    }
  }
  printf("figure: %s: %zu files held by another process, %zu calls answered right, %zu refused, "
         "%zu log lines checked, %zu held files checked empty\n",
         TestName().c_str(), paths.size(), rounds * kCallsPerRound, rounds, linesChecked,
         paths.size());
}

INSTANTIATE_TEST_SUITE_P(
    ReliabilityFaults, HeldLogFiles,
    ::testing::Values(
        HeldCase{"FirstOfEachPair", {"zendarix.1", "zendarix.F1"}, "zendarix.2", "zendarix.F2"},
        HeldCase{"AllFour",
                 {"zendarix.1", "zendarix.2", "zendarix.F1", "zendarix.F2"},
                 nullptr,
                 nullptr}),
    [](const ::testing::TestParamInfo<HeldCase>& p) { return std::string(p.param.label); });

// ---- Load, unload, load again ---------------------------------------------

TEST_F(ReliabilityFaults, LoadedAgainAfterUnloadWorksAndLogsEachLifeWhole) {
  const size_t lives = reliability::FullSize() ? 20 : 2;
  rig::HostOptions options;
  options.traceSwitch = true;
  ASSERT_NO_FATAL_FAILURE(Load(options));
  ASSERT_NO_FATAL_FAILURE(StartService());
  for (size_t life = 0; life < lives; ++life) {
    SCOPED_TRACE(life);
    if (life > 0) {
      ASSERT_NE(env_->Load(), nullptr);
    }
    EveryCall();
    RefusedCall();
    ASSERT_TRUE(env_->UnloadAndWait(kBoundMs));
  }

  EXPECT_EQ(service_->requests().size(), lives * kExchangesPerRound);
  const auto codes = rig::ReadErrorCodes(env_->logFile("zendarix.1"));
  EXPECT_EQ(codes, std::vector<Code>(lives, Code{9, 1}));
  // Each life: its header, its exchanges, its end; nothing in between.
  const auto lines = rig::ReadTraceLines(env_->logFile("zendarix.F1"));
  std::vector<std::string> marks;
  for (const std::string& line : lines) {
    if (line == "  *** trace-start ***" || line == "  *** trace-end ***") marks.push_back(line);
  }
  std::vector<std::string> expectedMarks;
  for (size_t life = 0; life < lives; ++life) {
    expectedMarks.push_back("  *** trace-start ***");
    expectedMarks.push_back("  *** trace-end ***");
  }
  EXPECT_EQ(marks, expectedMarks);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "  *** trace-end ***");
  EXPECT_EQ(CountLine(lines, "  --- pipe init infomation ---"), lives * kExchangesPerRound);
  printf("figure: %s: %zu loads and unloads in one process, %zu calls answered right, %zu error "
         "and %zu trace lines checked\n",
         TestName().c_str(), lives, lives * kCallsPerRound, codes.size(), lines.size());
}

}  // namespace
