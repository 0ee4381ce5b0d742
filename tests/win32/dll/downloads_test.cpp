// Tx_OleURLStartDownload and its completion worker as a host sees them: the
// bytes the service receives, the number handed back, the message that
// arrives on a real (message-only) window pumped by the test thread, what a
// failure leaves, and a library unloaded while downloads are outstanding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/iat_patch.h"
#include "rig/leak_count.h"
#include "rig/log_files.h"
#include "rig/message_window.h"
#include "zendarix.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using StartDownloadFn = decltype(&Tx_OleURLStartDownload);
using rig::Completion;

constexpr UINT kDoneMessage = WM_APP + 0x35;
constexpr DWORD kUntouched = 0xDEADBEEF;
// lParam as the library posts it: the 32-bit value as a LONG, sign-extended
// in a 64-bit host, so that lParam == E_FAIL holds in both.
constexpr LPARAM kFailed = static_cast<LPARAM>(E_FAIL);
// Generous: only there so that a fault fails the test instead of hanging it.
constexpr DWORD kBoundMs = 20000;

// Reply bodies.
std::vector<uint8_t> StartReply(uint32_t accepted, uint32_t mode, uint32_t number,
                                const std::string& text, uint32_t offset = 0) {
  std::vector<uint8_t> r = rig::Le32s({accepted, mode, number, static_cast<uint32_t>(text.size()), offset});
  rig::Append(&r, std::string(offset, '~'));
  rig::Append(&r, text);
  return r;
}
std::vector<uint8_t> WaitReply(uint32_t status, uint32_t value) { return rig::Le32s({status, value}); }

// The function-11 body the worker must send.
std::vector<uint8_t> ExpectedWaitBody(uint32_t window, uint32_t number, const std::string& text) {
  std::vector<uint8_t> body =
      rig::Le32s({window, kDoneMessage, number, static_cast<uint32_t>(text.size()), 0});
  rig::Append(&body, text);
  rig::AppendLe32(&body, 0);
  return body;
}

uint32_t NumberInWaitBody(const rig::Request& r) {
  return r.body.size() < 12 ? 0 : r.body[8] | r.body[9] << 8 | r.body[10] << 16 | static_cast<uint32_t>(r.body[11]) << 24;
}

// How the fake service answers each function; anything else gets result 0.
struct Script {
  rig::Reply start = rig::Reply::Normal(StartReply(1, 1, 42, "token"));
  rig::Reply wait = rig::Reply::Normal(WaitReply(1, 7));
};

rig::Responder Answer(const Script& script) {
  return [script](const rig::Request& r) {
    if (r.function == 10) return script.start;
    if (r.function == 11) return script.wait;
    return rig::Reply::Normal(rig::Le32s({0}));
  };
}

size_t CountOf(const std::vector<rig::Request>& requests, int32_t function) {
  size_t n = 0;
  for (const rig::Request& r : requests) n += r.function == function ? 1 : 0;
  return n;
}

class DownloadsTest : public ::testing::Test {
 protected:
  virtual rig::HostOptions Options() const { return rig::HostOptions(); }

  void SetUp() override {
    ASSERT_NE(window_.hwnd(), nullptr) << GetLastError();
    env_ = std::make_unique<rig::HostEnvironment>(Options());
    ASSERT_NE(env_->Load(), nullptr) << GetLastError();
    start_ = env_->Export<StartDownloadFn>("Tx_OleURLStartDownload");
    ASSERT_NE(start_, nullptr);
    hold_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(hold_, nullptr);
  }

  void TearDown() override {
    // No worker may outlive the test's environment: release and stop the
    // service, then wait for the library to be gone.
    if (hold_ != nullptr) SetEvent(hold_);
    service_.reset();
    if (env_ != nullptr) {
      EXPECT_TRUE(Drain());
    }
    if (hold_ != nullptr) CloseHandle(hold_);
  }

  void StartService(rig::Responder responder) {
    service_ = std::make_unique<rig::FakeService>(env_->pipeName(), std::move(responder));
    ASSERT_TRUE(service_->listening());
  }

  DWORD Start(const char* url, DWORD* number) {
    return start_(window_.hwnd(), kDoneMessage, url, number, 0);
  }

  // Unloads the library and waits until it is really gone: every worker has
  // then ended, so every message that will ever come has been posted.
  bool Drain() { return env_->UnloadAndWait(kBoundMs); }

  std::vector<rig::Request> Requests() const { return service_ ? service_->requests() : std::vector<rig::Request>(); }
  std::vector<rig::ErrorCode> ErrorCodes() const { return rig::ReadErrorCodes(env_->logFile("zendarix.1")); }

  rig::MessageWindow window_{kDoneMessage};
  std::unique_ptr<rig::HostEnvironment> env_;
  StartDownloadFn start_ = nullptr;
  HANDLE hold_ = nullptr;
  std::unique_ptr<rig::FakeService> service_;
};

// Arguments and the function-10 request.

TEST_F(DownloadsTest, NullUrlOrNumberIsRefusedBeforeAnythingIsSent) {
  StartService(Answer(Script()));
  DWORD number = kUntouched;
  EXPECT_EQ(start_(window_.hwnd(), kDoneMessage, nullptr, &number, 0), 0u);
  EXPECT_EQ(start_(window_.hwnd(), kDoneMessage, "http://host/a", nullptr, 0), 0u);

  EXPECT_EQ(number, kUntouched);
  EXPECT_THAT(Requests(), IsEmpty());
  EXPECT_THAT(ErrorCodes(), ElementsAre(rig::ErrorCode{6, 1}, rig::ErrorCode{6, 1}));
}

TEST_F(DownloadsTest, RequestCarriesWindowMessageAndUrl) {
  Script script;
  script.start = rig::Reply::Normal(StartReply(1, 0, 42, ""));
  StartService(Answer(script));
  DWORD number = kUntouched;

  ASSERT_EQ(start_(window_.hwnd(), kDoneMessage, "http://host/dir/file.bin", &number, 0xFFFFFFFF), 1u);
  ASSERT_EQ(start_(window_.hwnd(), 0, "", &number, 0), 1u);

  const std::vector<rig::Request> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<uint8_t> expected = rig::Le32s({window_.field(), kDoneMessage, 24, 0});
  rig::Append(&expected, "http://host/dir/file.bin");
  rig::AppendLe32(&expected, 0);
  EXPECT_EQ(requests[0].function, 10);
  EXPECT_EQ(requests[0].announcedLength, 44u);
  EXPECT_EQ(requests[0].body, expected);
  EXPECT_EQ(requests[1].function, 10);
  EXPECT_EQ(requests[1].body, rig::Le32s({window_.field(), 0, 0, 0, 0}));
}

// The service's answer to function 10.

// Answers that start no worker: not accepted, accepted in another mode than
// 1, or too short to read. The result, the number (written only when
// accepted), the error lines, one request and no message.
struct NoWorkerCase {
  const char* name;
  std::vector<uint8_t> reply;
  DWORD returned;
  DWORD number;
  std::vector<rig::ErrorCode> lines;  // the whole error log
};

class NoWorkerStartTest : public DownloadsTest, public ::testing::WithParamInterface<NoWorkerCase> {};

TEST_P(NoWorkerStartTest, ReturnsItsResultAndPostsNothing) {
  const NoWorkerCase& c = GetParam();
  Script script;
  script.start = rig::Reply::Normal(c.reply);
  StartService(Answer(script));
  DWORD number = kUntouched;

  EXPECT_EQ(Start("http://host/a", &number), c.returned);

  EXPECT_EQ(number, c.number);
  ASSERT_TRUE(Drain());
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_THAT(window_.Queued(), IsEmpty());
  EXPECT_EQ(ErrorCodes(), c.lines);
}

std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, NoWorkerStartTest,
    ::testing::Values(
        NoWorkerCase{"NotAccepted", StartReply(0, 1, 42, "token"), 0, kUntouched, {}},
        NoWorkerCase{"AcceptedModeZero", StartReply(1, 0, 0x12345678, "token"), 1, 0x12345678, {}},
        NoWorkerCase{"AcceptedModeTwo", StartReply(1, 2, 0x12345678, "token"), 1, 0x12345678, {}},
        NoWorkerCase{"AcceptedModeAllOnes", StartReply(1, 0xFFFFFFFF, 0x12345678, "token"), 1, 0x12345678, {}},
        NoWorkerCase{"OnlyTheFlag", rig::Le32s({1}), 0, kUntouched, {{6, 0xC}}},
        NoWorkerCase{"NoTextOffset", Cut(StartReply(1, 1, 42, ""), 16), 0, kUntouched, {{6, 0xC}}},
        NoWorkerCase{"TextCutShort", Cut(StartReply(1, 1, 42, "token"), 23), 0, kUntouched, {{6, 0xC}}},
        NoWorkerCase{"TextOffsetPastTheEnd", rig::Le32s({1, 1, 42, 0, 1}), 0, kUntouched, {{6, 0xC}}},
        NoWorkerCase{"NotAcceptedTextPastTheEnd", rig::Le32s({0, 1, 42, 0xFFFFFFFF, 0}), 0, kUntouched,
                     {{6, 0xC}}}),
    [](const ::testing::TestParamInfo<NoWorkerCase>& p) { return std::string(p.param.name); });

TEST_F(DownloadsTest, NoServiceReturnsZeroAfterTheTransportLines) {
  DWORD number = kUntouched;

  EXPECT_EQ(Start("http://host/a", &number), 0u);

  EXPECT_EQ(number, kUntouched);
  const std::vector<rig::ErrorCode> codes = ErrorCodes();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes.back(), (rig::ErrorCode{6, 0xB}));
  EXPECT_EQ(codes.front().first, 0x201u);
}

// Mode 1: the worker and its message.

struct OutcomeCase {
  const char* name;
  rig::Reply wait;
  LPARAM posted;
  std::vector<rig::ErrorCode> lastLines;  // the end of the error log
};

class OutcomeTest : public DownloadsTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, MessageCarriesTheNumberAndTheOutcome) {
  const OutcomeCase& c = GetParam();
  Script script;
  script.start = rig::Reply::Normal(StartReply(1, 1, 0x0BADF00D, "token"));
  script.wait = c.wait;
  StartService(Answer(script));
  DWORD number = kUntouched;

  ASSERT_EQ(Start("http://host/a", &number), 1u);
  EXPECT_EQ(number, 0x0BADF00Du);

  EXPECT_THAT(window_.Await(1), ElementsAre(Completion{number, c.posted}));
  const std::vector<rig::ErrorCode> codes = ErrorCodes();
  ASSERT_GE(codes.size(), c.lastLines.size());
  EXPECT_EQ(std::vector<rig::ErrorCode>(codes.end() - static_cast<long>(c.lastLines.size()), codes.end()),
            c.lastLines);
  if (c.lastLines.empty()) {
    EXPECT_THAT(codes, IsEmpty());
  }
  ASSERT_TRUE(Drain());
  EXPECT_THAT(window_.Queued(), IsEmpty());
  EXPECT_EQ(CountOf(Requests(), 11), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"StatusOneValue", rig::Reply::Normal(WaitReply(1, 7)), 7, {}},
        OutcomeCase{"StatusOneHighValue", rig::Reply::Normal(WaitReply(1, 0xC0000001)),
                    static_cast<LPARAM>(static_cast<LONG>(0xC0000001)), {}},
        OutcomeCase{"StatusTwo", rig::Reply::Normal(WaitReply(2, 7)), kFailed, {}},
        OutcomeCase{"StatusZero", rig::Reply::Normal(WaitReply(0, 7)), kFailed, {}},
        OutcomeCase{"LostPipe", rig::Reply::Close(), kFailed, {{0x201, 5}, {13, 0xB}}},
        OutcomeCase{"StatusWithoutValue", rig::Reply::Normal(rig::Le32s({1})), kFailed, {{13, 0xC}}}),
    [](const ::testing::TestParamInfo<OutcomeCase>& p) { return std::string(p.param.name); });

struct WaitBodyCase {
  const char* name;
  std::string text;
  uint32_t offset;
};

class WaitBodyTest : public DownloadsTest, public ::testing::WithParamInterface<WaitBodyCase> {};

TEST_P(WaitBodyTest, IsTheJobByteForByte) {
  const WaitBodyCase& c = GetParam();
  std::vector<uint8_t> startReply = StartReply(1, 1, 77, c.text, c.offset);
  rig::Append(&startReply, "trailing bytes the library must not take");
  Script script;
  script.start = rig::Reply::Normal(startReply);
  StartService(Answer(script));
  DWORD number = kUntouched;

  ASSERT_EQ(Start("http://host/a", &number), 1u);
  ASSERT_THAT(window_.Await(1), ElementsAre(Completion{77, 7}));

  const std::vector<rig::Request> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].function, 11);
  EXPECT_EQ(requests[1].announcedLength, c.text.size() + 24);
  EXPECT_EQ(requests[1].body, ExpectedWaitBody(window_.field(), 77, c.text));
  EXPECT_THAT(ErrorCodes(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WaitBodyTest,
    ::testing::Values(WaitBodyCase{"Empty", "", 0}, WaitBodyCase{"EmptyAtAnOffset", "", 9},
                      WaitBodyCase{"Plain", "dl-0001;session=ab", 0},
                      WaitBodyCase{"AtAnOffset", "dl-0002", 13},
                      WaitBodyCase{"Binary", std::string("a\0b\xFF\x01", 5), 3},
                      WaitBodyCase{"LongerThanOnePiece", std::string(3000, 'T'), 1}),
    [](const ::testing::TestParamInfo<WaitBodyCase>& p) { return std::string(p.param.name); });

// Failures after the service accepted: the number is already stored.

TEST_F(DownloadsTest, EachFailedAllocationReturnsZeroAndLeavesNothing) {
  const long handles = rig::CountProcessHandles();
  StartService(Answer(Script()));
  {
    // Gone before the library is: it restores the library's imports.
    rig::HeapWatch heap(env_->module());
    ASSERT_TRUE(heap.active());

    // A call that starts no worker makes every allocation a worker start
    // makes, but the job's, which comes last.
    Script modeZero;
    modeZero.start = rig::Reply::Normal(StartReply(1, 0, 42, "token"));
    service_->SetResponder(Answer(modeZero));
    DWORD firstNumber = kUntouched;
    ASSERT_EQ(Start("http://host/a", &firstNumber), 1u);
    ASSERT_EQ(heap.live(), 0);
    const long allocations = heap.allocations();
    ASSERT_GE(allocations, 3);  // body, reply, text
    service_->SetResponder(Answer(Script()));

    // No SCOPED_TRACE here: gtest's per-thread trace stack holds a handle to
    // the thread, which the handle count would see.
    for (long nth = 1; nth <= allocations + 1; ++nth) {
      const size_t linesBefore = ErrorCodes().size();
      heap.FailAllocation(nth);
      DWORD number = kUntouched;

      EXPECT_EQ(Start("http://host/a", &number), 0u) << "allocation " << nth;

      heap.FailAllocation(0);
      EXPECT_EQ(heap.live(), 0) << "allocation " << nth;
      const std::vector<rig::ErrorCode> codes = ErrorCodes();
      ASSERT_GT(codes.size(), linesBefore) << "allocation " << nth;
      EXPECT_EQ(codes.back().first, 6u) << "allocation " << nth;
      if (nth == allocations + 1) {
        // The job: exactly its own line.
        EXPECT_EQ(number, 42u);
        EXPECT_THAT(std::vector<rig::ErrorCode>(codes.begin() + static_cast<long>(linesBefore), codes.end()),
                    ElementsAre(rig::ErrorCode{6, 5}));
      } else {
        EXPECT_EQ(number, kUntouched) << "allocation " << nth;
        EXPECT_TRUE(codes.back().second == 5 || codes.back().second == 0xB)
            << "allocation " << nth << ": rsn " << codes.back().second;
      }
    }
  }
  EXPECT_EQ(CountOf(Requests(), 11), 0u);
  // The service holds its connections' thread handles until it stops.
  service_.reset();
  EXPECT_EQ(rig::CountProcessHandles(), handles);
  ASSERT_TRUE(Drain());
  EXPECT_THAT(window_.Queued(), IsEmpty());
}

// The system thread pool refuses the worker.
BOOL WINAPI RefuseWorker(PTP_SIMPLE_CALLBACK, PVOID, PTP_CALLBACK_ENVIRON) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return FALSE;
}

TEST_F(DownloadsTest, WorkerThatCannotStartReturnsZeroAndLeavesNothing) {
  const long handles = rig::CountProcessHandles();
  StartService(Answer(Script()));
  DWORD number = kUntouched;
  {
    rig::HeapWatch heap(env_->module());
    rig::ImportPatch refuse(env_->module(), "KERNEL32.dll", "TrySubmitThreadpoolCallback",
                            reinterpret_cast<void*>(&RefuseWorker));
    ASSERT_TRUE(refuse.active());

    EXPECT_EQ(Start("http://host/a", &number), 0u);

    EXPECT_EQ(heap.live(), 0);
  }
  EXPECT_EQ(number, 42u);
  EXPECT_THAT(rig::ReadErrorEntries(env_->logFile("zendarix.1")),
              ElementsAre(rig::ErrorEntry{6, 0x1000, ERROR_NOT_ENOUGH_MEMORY}));
  EXPECT_EQ(CountOf(Requests(), 11), 0u);
  service_.reset();
  EXPECT_EQ(rig::CountProcessHandles(), handles);
  // The reference a worker would have held is given back: the library goes
  // with the host's own FreeLibrary.
  env_->Unload();
  EXPECT_EQ(GetModuleHandleA("ZENDARIX.DLL"), nullptr);
  EXPECT_THAT(window_.Queued(), IsEmpty());
}

// The reply thread, which awaits every download's reply, cannot be had: its
// port, its thread, or the binding of the download's pipe to its port is
// refused. The download is accepted and its message carries the failure
// code, after the chain of a refused reply-header read; nothing is left
// behind, and the next download, with nothing refused, gets its value.
HANDLE(WINAPI* g_createPort)(HANDLE, HANDLE, ULONG_PTR, DWORD) = nullptr;

HANDLE WINAPI RefusePort(HANDLE file, HANDLE port, ULONG_PTR key, DWORD threads) {
  if (file != INVALID_HANDLE_VALUE) return g_createPort(file, port, key, threads);
  SetLastError(ERROR_NO_SYSTEM_RESOURCES);
  return nullptr;
}
HANDLE WINAPI RefuseBinding(HANDLE file, HANDLE port, ULONG_PTR key, DWORD threads) {
  if (file == INVALID_HANDLE_VALUE) return g_createPort(file, port, key, threads);
  SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}
HANDLE WINAPI RefuseThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                           LPDWORD) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

struct ReplyThreadRefusal {
  const char* label;
  const char* function;
  void* replacement;
  DWORD error;
};

class ReplyThreadRefused : public DownloadsTest,
                           public ::testing::WithParamInterface<ReplyThreadRefusal> {};

TEST_P(ReplyThreadRefused, DownloadPostsTheFailureCodeAndLeavesNothing) {
  const long handles = rig::CountProcessHandles();
  StartService(Answer(Script()));
  DWORD number = kUntouched;
  {
    rig::HeapWatch heap(env_->module());
    rig::ImportPatch refuse(env_->module(), "KERNEL32.dll", GetParam().function,
                            GetParam().replacement);
    ASSERT_TRUE(refuse.active());
    g_createPort = &CreateIoCompletionPort;

    EXPECT_EQ(Start("http://host/a", &number), 1u);
    EXPECT_THAT(window_.Await(1), ElementsAre(Completion{42, kFailed}));
    // The worker releases its blocks right after posting.
    const DWORD begin = GetTickCount();
    while (heap.live() != 0 && GetTickCount() - begin < kBoundMs) Sleep(10);
    EXPECT_EQ(heap.live(), 0);
  }
  EXPECT_EQ(number, 42u);
  const std::vector<rig::ErrorEntry> lines = rig::ReadErrorEntries(env_->logFile("zendarix.1"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (rig::ErrorEntry{0x203, 2, GetParam().error}));
  EXPECT_EQ(ErrorCodes(), (std::vector<rig::ErrorCode>{{0x203, 2}, {0x201, 5}, {13, 0xB}}));

  EXPECT_EQ(Start("http://host/b", &number), 1u);
  EXPECT_THAT(window_.Await(1), ElementsAre(Completion{42, 7}));
  EXPECT_EQ(CountOf(Requests(), 11), 2u);
  // Every reply thread ended, and gave its reference to the library back.
  ASSERT_TRUE(Drain());
  service_.reset();
  EXPECT_EQ(rig::CountProcessHandles(), handles);
  EXPECT_EQ(ErrorCodes().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    , ReplyThreadRefused,
    ::testing::Values(
        ReplyThreadRefusal{"Port", "CreateIoCompletionPort", reinterpret_cast<void*>(&RefusePort),
                           ERROR_NO_SYSTEM_RESOURCES},
        ReplyThreadRefusal{"Binding", "CreateIoCompletionPort",
                           reinterpret_cast<void*>(&RefuseBinding), ERROR_ACCESS_DENIED},
        ReplyThreadRefusal{"Thread", "CreateThread", reinterpret_cast<void*>(&RefuseThread),
                           ERROR_NOT_ENOUGH_MEMORY}),
    [](const ::testing::TestParamInfo<ReplyThreadRefusal>& p) {
      return std::string(p.param.label);
    });

// Many workers.

// Function 10 hands out numbers 1000, 1001, ...; function 11 answers status
// 1 with three times the number, held back until `hold` is signalled.
rig::Responder NumberedService(HANDLE hold) {
  auto next = std::make_shared<uint32_t>(1000);
  return [next, hold](const rig::Request& r) {
    if (r.function == 10) return rig::Reply::Normal(StartReply(1, 1, (*next)++, "t"));
    if (r.function == 11) {
      rig::Reply reply = rig::Reply::Normal(WaitReply(1, NumberInWaitBody(r) * 3));
      reply.holdUntil = hold;
      return reply;
    }
    if (r.function == 14) {
      std::vector<uint8_t> name = rig::Le32s({1, 4, 0});
      rig::Append(&name, "name");
      return rig::Reply::Normal(name);
    }
    return rig::Reply::Normal(rig::Le32s({0}));
  };
}

TEST_F(DownloadsTest, SixtyFourOutstandingEachCompleteWithTheirOwnMessage) {
  constexpr size_t kDownloads = 64;
  StartService(NumberedService(hold_));
  std::map<WPARAM, LPARAM> expected;
  for (size_t i = 0; i < kDownloads; ++i) {
    DWORD number = kUntouched;
    ASSERT_EQ(Start("http://host/many", &number), 1u) << i;
    expected[number] = static_cast<LPARAM>(number * 3);
  }
  ASSERT_EQ(expected.size(), kDownloads);

  // Every worker is in its exchange at once, and the host's calls still go
  // through beside them.
  ASSERT_TRUE(service_->WaitForRequests(2 * kDownloads, kBoundMs));
  EXPECT_EQ(CountOf(Requests(), 11), kDownloads);
  EXPECT_THAT(window_.Queued(), IsEmpty());
  const auto fileName = env_->Export<decltype(&Tx_OleURLGetDownloadFileName)>("Tx_OleURLGetDownloadFileName");
  char name[8] = {};
  EXPECT_EQ(fileName(1000, name, sizeof(name)), 1u);
  EXPECT_STREQ(name, "name");

  SetEvent(hold_);
  const std::vector<Completion> got = window_.Await(kDownloads);
  ASSERT_EQ(got.size(), kDownloads);
  std::map<WPARAM, LPARAM> arrived;
  for (const Completion& c : got) arrived[c.number] = c.outcome;
  EXPECT_EQ(arrived, expected);
  EXPECT_THAT(ErrorCodes(), IsEmpty());
}

TEST_F(DownloadsTest, RepeatedDownloadsLeaveNoHandlesAndNoBlocks) {
  constexpr size_t kRounds = 5;
  constexpr size_t kPerRound = 20;
  SetEvent(hold_);  // answered at once
  StartService(NumberedService(hold_));
  // The first download sets up the process's thread pool, which keeps its
  // own handle for the life of the process; what is counted is what
  // downloads leave after that.
  DWORD first = kUntouched;
  ASSERT_EQ(Start("http://host/first", &first), 1u);
  ASSERT_EQ(window_.Await(1).size(), 1u);
  service_.reset();
  const long handles = rig::CountProcessHandles();
  rig::HeapWatch heap(env_->module());
  StartService(NumberedService(hold_));
  for (size_t round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < kPerRound; ++i) {
      DWORD number = kUntouched;
      ASSERT_EQ(Start("http://host/again", &number), 1u);
    }
    ASSERT_EQ(window_.Await(kPerRound).size(), kPerRound) << round;
  }
  // A worker frees its job after posting; the service holds its connection
  // threads' handles until it stops.
  service_.reset();
  const DWORD start = GetTickCount();
  while ((heap.live() != 0 || rig::CountProcessHandles() != handles) && GetTickCount() - start < kBoundMs) {
    Sleep(10);
  }
  EXPECT_EQ(heap.live(), 0);
  EXPECT_EQ(rig::CountProcessHandles(), handles);
  EXPECT_THAT(ErrorCodes(), IsEmpty());
}

// The host unloads the library while downloads are outstanding.

class UnloadTest : public DownloadsTest {
 protected:
  rig::HostOptions Options() const override {
    rig::HostOptions options;
    options.traceSwitch = true;
    return options;
  }

  size_t TraceEnds() const {
    size_t n = 0;
    for (const char* file : {"zendarix.F1", "zendarix.F2"}) {
      for (const std::string& line : rig::ReadLogLines(env_->logFile(file))) {
        n += line.find("*** trace-end ***") != std::string::npos ? 1 : 0;
      }
    }
    return n;
  }
};

TEST_F(UnloadTest, OutstandingDownloadsCompleteAndTheLibraryGoesAfterTheLast) {
  constexpr size_t kDownloads = 8;
  StartService(NumberedService(hold_));
  std::map<WPARAM, LPARAM> expected;
  for (size_t i = 0; i < kDownloads; ++i) {
    DWORD number = kUntouched;
    ASSERT_EQ(Start("http://host/unload", &number), 1u);
    expected[number] = static_cast<LPARAM>(number * 3);
  }
  ASSERT_TRUE(service_->WaitForRequests(2 * kDownloads, kBoundMs));

  env_->Unload();
  EXPECT_NE(GetModuleHandleA("ZENDARIX.DLL"), nullptr);
  EXPECT_EQ(TraceEnds(), 0u);

  SetEvent(hold_);
  const std::vector<Completion> got = window_.Await(kDownloads);
  std::map<WPARAM, LPARAM> arrived;
  for (const Completion& c : got) arrived[c.number] = c.outcome;
  EXPECT_EQ(arrived, expected);
  ASSERT_TRUE(Drain());
  EXPECT_EQ(TraceEnds(), 1u);
  EXPECT_THAT(ErrorCodes(), IsEmpty());
}

}  // namespace
