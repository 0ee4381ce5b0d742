// The reference service's fault modes as a host sees them: the library's
// result, and the chain of error lines it leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig/log_files.h"
#include "rig/message_window.h"
#include "rig/service_process.h"
#include "wire/values.h"

namespace {

using ::testing::IsEmpty;

// Starts the reference service with fault options, makes one library call against it and checks
// both what the host gets back and which error lines are logged. The table-driven test takes
// options, call and expected result from a FaultCase, then reads the log after the call has
// returned. The separate hang test covers the asynchronous side, where the failure comes as a
// window message and not as a return value. In both, the environment is made first, then the
// service, then the library.
constexpr DWORD kTxErrService = 0x0D00000B;
// E_FAIL is 0x80004005, a negative HRESULT, so as a 64-bit LPARAM it is 0xFFFFFFFF80004005; a
// zero-extended constant would not compare equal.
constexpr LPARAM kFailed = static_cast<LPARAM>(E_FAIL);  // sign-extended in a 64-bit host

enum class Call { Connect, GetData, ConnectIo };

struct FaultCase {
  const char* label;
  std::vector<std::string> options;
  Call call;
  // The scale depends on the call: connect gives kOleDone or, on failure, 0, while the other two
  // give kResultOk or kTxErrService.
  DWORD result;
  // The export's own error line (rtn, rsn), or {0, 0} for none at all.
  rig::ErrorCode last;
  bool transport;  // the chain starts with a reply-read line of the pipe exchange
};

// Holds no shared setup, because the service's options differ by case and it has to be started
// inside the test body.
class E2EFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(E2EFaults, AreSeenByTheHost) {
  const FaultCase& c = GetParam();
  // Declared in order of dependence: locals are destroyed in reverse, so the library object goes
  // before the service, and the environment both were built from goes last.
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  e2e::ServiceProcess service(env, c.options);
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(rig::WriteWholeFile(service.content() + "a.txt", "0123456789abcdef"));
  const e2e::Library lib(env);

  DWORD result = 0;
  switch (c.call) {
    case Call::Connect:
      result = lib.connect();
      break;
    case Call::GetData: {
      const e2e::Fetched f = e2e::Fetch(lib.getData, lib, "a.txt");
      result = f.result;
      if (result == wire::kResultOk) {
        EXPECT_EQ(f.bytes, "0123456789abcdef");
      }
      break;
    }
    case Call::ConnectIo: {
      // The lengths set below, 3 and 2, count the letters without the terminating zero.
      char one[8] = "abc", two[8] = "de";
      ConnectIoBlock io{};
      io.buffer1 = one;
      io.length1 = 3;
      io.buffer2 = two;
      io.length2 = 2;
      // A nonzero marker, so that a record cleared or overwritten by a failed exchange is noticed
      // below.
      io.word = 5;
      result = lib.connectIo(&io, 0, nullptr);
      if (result != wire::kResultOk) {
        // A failed exchange leaves the record as it was.
        EXPECT_EQ(io.length1, 3u);
        EXPECT_EQ(io.word, 5u);
      }
      break;
    }
  }
  EXPECT_EQ(result, c.result);
  const auto chain = rig::ReadErrorCodes(env.logFile("zendarix.1"));
  if (c.last == rig::ErrorCode{0, 0}) {
    EXPECT_THAT(chain, IsEmpty());
  } else {
    ASSERT_FALSE(chain.empty());
    // Lines are in the order logged, so the export's own comes last. DropMidReply, for example,
    // starts with routine 0x203 and ends with {9, 0xB}.
    EXPECT_EQ(chain.back(), c.last);
    if (c.transport) {
      EXPECT_EQ(chain.front().first, 0x203u);
    } else {
      // Without a transport failure nothing is logged below the export: ShortReply leaves just {9,
      // 0xC}.
      EXPECT_EQ(chain.size(), 1u);
    }
  }
}

// The numbers in the options choose the function the fault applies to: 8 goes with connect, 2 with
// getData, 6 with connectIo. Delay and Busy cases must still succeed with an empty log, so
// slowness alone is no error.
INSTANTIATE_TEST_SUITE_P(
    E2E, E2EFaults,
    ::testing::Values(
        FaultCase{"Delay", {"--delay", "8=300"}, Call::Connect, wire::kOleDone, {0, 0}, false},
        FaultCase{
            "DelayAll", {"--delay", "all=200"}, Call::GetData, wire::kResultOk, {0, 0}, false},
        FaultCase{"Busy", {"--busy", "700"}, Call::Connect, wire::kOleDone, {0, 0}, false},
        FaultCase{
            "DropAfterRequest", {"--drop-after-request", "8"}, Call::Connect, 0, {1, 0xB}, true},
        FaultCase{"DropAfterRequestAll",
                  {"--drop-after-request", "all"},
                  Call::GetData,
                  kTxErrService,
                  {9, 0xB},
                  true},
        FaultCase{"DropMidReply",
                  {"--drop-mid-reply", "2"},
                  Call::GetData,
                  kTxErrService,
                  {9, 0xB},
                  true},
        FaultCase{"DropMidReplyConnectIo",
                  {"--drop-mid-reply", "6"},
                  Call::ConnectIo,
                  kTxErrService,
                  {14, 0xB},
                  true},
        FaultCase{
            "ShortReply", {"--short-reply", "2"}, Call::GetData, kTxErrService, {9, 0xC}, false},
        FaultCase{"ShortReplyConnectIo",
                  {"--short-reply", "6"},
                  Call::ConnectIo,
                  kTxErrService,
                  {14, 0xC},
                  false},
        FaultCase{"OverlongHeader",
                  {"--overlong-header", "6"},
                  Call::ConnectIo,
                  kTxErrService,
                  {14, 0xB},
                  true},
        FaultCase{
            "OverlongHeaderConnect", {"--overlong-header", "8"}, Call::Connect, 0, {1, 0xB}, true},
        // A fault for another function leaves this one alone.
        FaultCase{"OtherFunction",
                  {"--drop-after-request", "2", "--short-reply", "6"},
                  Call::Connect,
                  wire::kOleDone,
                  {0, 0},
                  false}),
    [](const ::testing::TestParamInfo<FaultCase>& param) {
      return std::string(param.param.label);
    });

// --hang-wait: the download's wait is never answered, other calls still are;
// when the service goes, the library's worker posts E_FAIL and logs its line.
TEST(E2EHangWait, HoldsTheWaitButNotOtherCalls) {
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  e2e::ServiceProcess service(env, {"--hang-wait"});
  ASSERT_TRUE(service.started());
  const e2e::Library lib(env);
  rig::MessageWindow window{e2e::kCompletionMessage};
  DWORD number = 0;
  ASSERT_EQ(lib.start(window.hwnd(), e2e::kCompletionMessage, "http://127.0.0.1:1/x.bin",
                      &number, 0),
            1u);
  // Makes sure the worker is inside its wait before going on; otherwise connect would prove
  // nothing about a held wait, and the stop could come before the wait began.
  ASSERT_TRUE(
      service.AwaitLogged("fn 11 WaitDownload " + std::to_string(number) + ": held for ever"));
  EXPECT_EQ(lib.connect(), wire::kOleDone);
  // Ending the service is what releases the worker, so the completion is awaited after this and
  // not before.
  EXPECT_EQ(service.Stop(), 0u);
  const auto done = window.Await(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].number, number);
  EXPECT_EQ(done[0].outcome, kFailed);
  const auto chain = rig::ReadErrorCodes(env.logFile("zendarix.1"));
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.back(), (rig::ErrorCode{0xD, 0xB}));
}

}  // namespace
