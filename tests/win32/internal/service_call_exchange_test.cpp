// CallService driven directly against the fake service: what arrives on each
// side, in which pieces, what the trace shows, and calls side by side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "log/log_writer.h"
#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/iat_patch.h"
#include "rig/log_files.h"
#include "rig/server_user.h"
#include "transport/service_call.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each byte depends on its position, so lost, doubled or swapped bytes show up in a comparison.
// The i * 131 term repeats every 256 bytes and would make all 2,048-byte pieces alike; i >> 11
// adds one per piece, so with seed 7 byte 0 is 7 and byte 2048 is 8.
Bytes Pattern(size_t size, unsigned seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 11));
  return bytes;
}

// The library's logger, configured for this test's log directory as the
// library would configure it, removed again at the end.
class LoggerScope {
 public:
  // The trace switch is held only while this constructor runs, so the logger has to be created and
  // configured inside it; calls made later in the test no longer see the switch itself.
  LoggerScope(const rig::HostEnvironment& env, bool trace) {
    rig::TraceSwitchScope scope(trace);
    g_logger = new ClientLogger;
    g_logger->Configure(env.logDirectory().c_str(), "zendarix", 10240, 204800, 256, 1024);
  }
  // As a local of the test body the scope ends before the fixture's env_, whose log directory the
  // logger writes to. The pointer is cleared so that nothing reaches the deleted logger.
  ~LoggerScope() {
    delete g_logger;
    g_logger = nullptr;
  }
  // A copy's destructor would delete the logger while the first scope still relies on it.
  LoggerScope(const LoggerScope&) = delete;
  LoggerScope& operator=(const LoggerScope&) = delete;
};

// Sizes of the pipe reads and writes this thread issues. The transport is
// linked into this program, so its imports are this program's; the fake
// service runs on other threads and the log writes to files, so both are
// left out.
struct PipeIoSizes {
  // 0 matches no running thread, so nothing is recorded until a SizeRecorder fills this in.
  DWORD thread = 0;
  std::vector<DWORD> writes;
  std::vector<DWORD> reads;
  void* realWrite = nullptr;
  void* realRead = nullptr;
};
// The hooks have the fixed signatures of the Windows calls and take no context, hence a global. It
// needs no lock for the sizes: only the recorded thread appends to them, and the tests read them
// on that same thread.
PipeIoSizes g_pipeIoSizes;

bool Observed(HANDLE handle) {
  return GetCurrentThreadId() == g_pipeIoSizes.thread && GetFileType(handle) == FILE_TYPE_PIPE;
}

// The size is the one asked for, noted before the real call, so a failed or short transfer counts
// too. Nothing runs after the real call, which leaves its last error intact for the caller.
BOOL WINAPI RecordingWriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done,
                               LPOVERLAPPED overlapped) {
  if (Observed(file)) g_pipeIoSizes.writes.push_back(size);
  // Goes through the saved pointer because WriteFile by name would use the patched import and come
  // straight back here.
  return reinterpret_cast<decltype(&WriteFile)>(g_pipeIoSizes.realWrite)(file, buffer, size, done,
                                                                   overlapped);
}

BOOL WINAPI RecordingReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done,
                              LPOVERLAPPED overlapped) {
  if (Observed(file)) g_pipeIoSizes.reads.push_back(size);
  return reinterpret_cast<decltype(&ReadFile)>(g_pipeIoSizes.realRead)(file, buffer, size, done,
                                                                 overlapped);
}

class SizeRecorder {
 public:
  // Must be constructed on the thread that will make the call, since that thread's id is the one
  // recorded. The patches are members and so are in place before the body asks them for the
  // original functions.
  SizeRecorder()
      : write_(GetModuleHandleA(nullptr), "KERNEL32.dll", "WriteFile",
               reinterpret_cast<void*>(&RecordingWriteFile)),
        read_(GetModuleHandleA(nullptr), "KERNEL32.dll", "ReadFile",
              reinterpret_cast<void*>(&RecordingReadFile)) {
    // Drops the sizes left by an earlier test case.
    g_pipeIoSizes = PipeIoSizes();
    g_pipeIoSizes.thread = GetCurrentThreadId();
    g_pipeIoSizes.realWrite = write_.original();
    g_pipeIoSizes.realRead = read_.original();
  }
  bool active() const { return write_.active() && read_.active(); }

 private:
  rig::ImportPatch write_;
  rig::ImportPatch read_;
};

// Header first, then pieces of at most 2,048 bytes.
std::vector<DWORD> ExpectedPieces(size_t length) {
  // The header is two 32-bit values, function and length, hence 8 bytes.
  std::vector<DWORD> pieces{8};
  // Each step subtracts the piece just added, which is never more than what is left, so the
  // unsigned count ends exactly at 0. 5000 gives 8, 2048, 2048, 904; 2048 gives 8, 2048 with no
  // empty piece after it; 0 gives the header alone.
  for (size_t left = length; left > 0; left -= pieces.back()) {
    pieces.push_back(static_cast<DWORD>(left < 2048 ? left : 2048));
  }
  return pieces;
}

// The order of the members matters: service_ takes its pipe name from env_, so env_ has to be
// built first and destroyed last.
class ServiceCallTest : public ::testing::Test {
 protected:
  rig::HostEnvironment env_;
  rig::FakeService service_{env_.pipeName()};
};

struct BodyCase {
  const char* name;
  bool nullBody;
  size_t length;
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class RequestBodyTest : public ServiceCallTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(RequestBodyTest, ArrivesWholeInPiecesOfAtMost2048) {
  const BodyCase c = GetParam();
  const Bytes body = Pattern(c.length, 7);
  LoggerScope logger(env_, false);
  SizeRecorder recorder;
  ASSERT_TRUE(recorder.active());
  ServiceReply reply;
  // A non-null pointer even for an empty body.
  const uint8_t empty = 0;
  // data() of an empty vector may be null, which would turn the Empty case into the Null one.
  const void* data = c.nullBody ? nullptr : (body.empty() ? &empty : body.data());
  ASSERT_EQ(CallService(6, data, static_cast<uint32_t>(c.length), &reply), 0u);

  const std::vector<rig::Request> requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].function, 6);
  EXPECT_EQ(requests[0].announcedLength, c.length);
  EXPECT_TRUE(requests[0].body == body);
  EXPECT_EQ(g_pipeIoSizes.writes, ExpectedPieces(c.nullBody ? 0 : c.length));
  EXPECT_TRUE(rig::ReadLogLines(env_.logFile("zendarix.1")).empty());
}

// The lengths lie on both sides of the piece limit: 2048 must go out as one piece, 2049 as 2048
// and 1.
INSTANTIATE_TEST_SUITE_P(Lengths, RequestBodyTest,
                         ::testing::Values(BodyCase{"Null", true, 0}, BodyCase{"Empty", false, 0},
                                           BodyCase{"One", false, 1},
                                           BodyCase{"OneChunk", false, 2048},
                                           BodyCase{"ChunkAndOne", false, 2049},
                                           BodyCase{"ThreeChunks", false, 5000}),
                         [](const ::testing::TestParamInfo<BodyCase>& p) {
                           return std::string(p.param.name);
                         });

class ReplyBodyTest : public ServiceCallTest, public ::testing::WithParamInterface<size_t> {};

// Matching the read sizes exactly means that each read asks for no more than is left of the reply,
// and that none comes back short, as that would need a further read.
TEST_P(ReplyBodyTest, ArrivesWholeInPiecesOfAtMost2048) {
  const Bytes expected = Pattern(GetParam(), 3);
  service_.SetResponder([&expected](const rig::Request&) { return rig::Reply::Normal(expected); });
  LoggerScope logger(env_, false);
  SizeRecorder recorder;
  ASSERT_TRUE(recorder.active());
  ServiceReply reply;
  ASSERT_EQ(CallService(8, nullptr, 0, &reply), 0u);
  ASSERT_EQ(reply.length, expected.size());
  // The length was asserted first, so the comparison stays inside the reply. An empty body skips
  // memcmp, which must not be given null pointers even for 0 bytes.
  EXPECT_TRUE(expected.empty() || memcmp(reply.data, expected.data(), expected.size()) == 0);
  EXPECT_EQ(g_pipeIoSizes.reads, ExpectedPieces(expected.size()));
  EXPECT_TRUE(rig::ReadLogLines(env_.logFile("zendarix.1")).empty());
}

// The last length makes 2,560 full pieces and one of 3 bytes.
INSTANTIATE_TEST_SUITE_P(Lengths, ReplyBodyTest,
                         ::testing::Values(size_t{0}, size_t{1}, size_t{2048}, size_t{2049},
                                           size_t{5 * 1024 * 1024 + 3}));

// Built from a range, so the zero bytes of a header are kept; a C string would end at the first.
std::string Raw(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Exactly eight digits, upper case only: "000001A4" passes, "1A4" and "000001a4" do not.
bool IsHandleText(const std::string& text) {
  if (text.size() != 8) return false;
  for (char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) return false;
  }
  return true;
}

struct TraceCase {
  const char* name;
  bool nullBody;
  Bytes body;
};

class ServiceCallTraceTest : public ServiceCallTest,
                             public ::testing::WithParamInterface<TraceCase> {};

// The handle's value cannot be known beforehand, so it is taken from the trace, checked for its
// form, and then required again in the close section. The reply is 6 bytes long, which is the 6 in
// the expected read header.
TEST_P(ServiceCallTraceTest, TracesEveryPhaseInOrder) {
  const TraceCase c = GetParam();
  service_.SetResponder([](const rig::Request&) { return rig::Reply::Normal({7, 0, 0, 0, 'o', 'k'}); });
  LoggerScope logger(env_, true);
  const uint8_t empty = 0;
  const void* body = c.nullBody ? nullptr : (c.body.empty() ? &empty : c.body.data());
  ServiceReply reply;
  ASSERT_EQ(CallService(12, body, static_cast<uint32_t>(c.body.size()), &reply), 0u);

  std::vector<std::string> lines = rig::ReadTraceLines(env_.logFile("zendarix.F1"));
  // The trace header, written once in front of the first record, is the
  // logger's business.
  size_t first = 0;
  while (first < lines.size() && lines[first] != "  --- pipe init infomation ---") ++first;
  ASSERT_LT(first, lines.size());
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
  ASSERT_GT(lines.size(), 3u);
  const std::string handle = lines[3].substr(sizeof("<pipehandle>") - 1);
  EXPECT_TRUE(IsHandleText(handle)) << lines[3];

  const uint32_t length = static_cast<uint32_t>(c.body.size());
  std::vector<std::string> expected = {
      "  --- pipe init infomation ---",
      "<funcid>12",
      "<pipename>" + env_.pipeName(),
      "<pipehandle>" + handle,
      // The fake service runs in this process, so as this process's user.
      "<pipeserver>" + std::to_string(GetCurrentProcessId()) + " " + rig::OwnUserSid() + " own user",
      "  --- pipe write infomation ---",
      "<write pipehead>" + Raw(rig::Le32s({12, length})),
  };
  // A null body leaves no data line at all, while an empty one leaves the tag with nothing after
  // it.
  if (!c.nullBody) expected.push_back("<write pipedata>" + Raw(c.body));
  const std::vector<std::string> rest = {
      "  --- pipe read infomation ---",
      "<read pipehead>" + Raw(rig::Le32s({12, 6})),
      "<read pipedata>" + Raw({7, 0, 0, 0, 'o', 'k'}),
      "  --- pipe close infomation ---",
      "<funcid>12",
      "<pipename>" + env_.pipeName(),
      "<pipehandle>" + handle,
  };
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(lines, expected);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ServiceCallTraceTest,
                         ::testing::Values(TraceCase{"NullBody", true, {}},
                                           TraceCase{"EmptyBody", false, {}},
                                           TraceCase{"FourBytes", false, {0x44, 0x33, 0x22, 0x11}}),
                         [](const ::testing::TestParamInfo<TraceCase>& p) {
                           return std::string(p.param.name);
                         });

// The second call must follow the changed block to another pipe. With a remembered name it would
// reach service_ again, whose count would then be 2 instead of 1.
TEST_F(ServiceCallTest, ReadsTheHostBlockAfreshForEveryCall) {
  LoggerScope logger(env_, false);
  ServiceReply reply;
  ASSERT_EQ(CallService(8, nullptr, 0, &reply), 0u);

  // Flipping a bit gives a different id whatever the old one was. service_ keeps listening under
  // the name it was given at construction.
  env_.block().pipeId ^= 0x00010000;
  snprintf(env_.block().pipeSuffix, sizeof(env_.block().pipeSuffix), "moved");
  env_.Publish();
  rig::FakeService moved(env_.pipeName(), [](const rig::Request&) {
    return rig::Reply::Normal(rig::Le32s({42}));
  });
  ASSERT_EQ(CallService(13, nullptr, 0, &reply), 0u);
  ASSERT_EQ(reply.length, 4u);
  EXPECT_EQ(reply.data[0], 42);
  EXPECT_EQ(service_.requests().size(), 1u);
  ASSERT_EQ(moved.requests().size(), 1u);
  EXPECT_EQ(moved.requests()[0].function, 13);
}

struct ParallelCall {
  DWORD number;
  // Starts as 99 in the test, so a thread that never stored its result cannot pass for a success.
  uint32_t status;
  Bytes reply;
};

// Each thread writes only its own ParallelCall, and the test reads it after the thread has ended,
// so no lock is needed.
DWORD WINAPI CallInParallel(void* p) {
  auto* call = static_cast<ParallelCall*>(p);
  uint8_t body[4];
  PutU32(body, call->number);
  ServiceReply reply;
  call->status = CallService(12, body, sizeof(body), &reply);
  // Copied out because the local reply is gone once the thread returns.
  if (call->status == 0) call->reply.assign(reply.data, reply.data + reply.length);
  return 0;
}

TEST_F(ServiceCallTest, CallsOnSeveralThreadsRunSideBySide) {
  constexpr int kCalls = 8;
  // Manual reset, so a single SetEvent lets all the held replies go.
  const HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Every reply waits until all calls are inside the service at once.
  service_.SetResponder([release](const rig::Request& r) {
    // Echoing the body shows whether replies get mixed up: call 3 sends 0x103 and must get 03 01
    // 00 00 back.
    rig::Reply reply = rig::Reply::Normal(r.body);
    reply.holdUntil = release;
    return reply;
  });
  LoggerScope logger(env_, false);
  ParallelCall calls[kCalls];
  HANDLE threads[kCalls];
  for (int i = 0; i < kCalls; ++i) {
    calls[i] = ParallelCall{static_cast<DWORD>(0x100 + i), 99, {}};
    threads[i] = CreateThread(nullptr, 0, &CallInParallel, &calls[i], 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  // If calls waited for one another, the second would never arrive while the first is held, and
  // this would time out. It is an EXPECT so that a failure still releases and joins the threads,
  // which use the arrays on this stack.
  EXPECT_TRUE(service_.WaitForRequests(kCalls, 20000));
  SetEvent(release);
  WaitForMultipleObjects(kCalls, threads, TRUE, INFINITE);
  for (int i = 0; i < kCalls; ++i) {
    CloseHandle(threads[i]);
    EXPECT_EQ(calls[i].status, 0u);
    EXPECT_EQ(calls[i].reply, rig::Le32s({calls[i].number}));
  }
  CloseHandle(release);
  EXPECT_TRUE(rig::ReadLogLines(env_.logFile("zendarix.1")).empty());
}

}  // namespace
