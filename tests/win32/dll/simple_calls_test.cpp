// The four exports without variable data, as a host calls them: what they
// send, what they return, what they write to the logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/leak_count.h"
#include "rig/log_files.h"
#include "zendarix.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lets the parameter tables below name an export as plain data. A value added here needs its own
// case in Invoke, or Invoke returns 0 without calling anything.
enum class Call { Connect, Final, Cancel, CancelAll };

// The DLL loaded as a host loads it, its exports bound; the four simple ones
// are called.
class SimpleCalls {
 public:
  // A constructor cannot use gtest's fatal assertions, so a failed load only leaves x_ unbound.
  // Tests find out through ready().
  explicit SimpleCalls(const rig::HostOptions& options = rig::HostOptions()) : env_(options) {
    if (env_.Load() == nullptr) return;
    x_ = rig::Exports(env_);
  }
  // Invoke calls through these four pointers unchecked, so every test asserts this before its
  // first call.
  bool ready() const { return x_.connect && x_.final_ && x_.cancel && x_.cancelAll; }

  // The export's result; Tx_OleURLFinal returns nothing and counts as 0.
  DWORD Invoke(Call call, DWORD downloadNumber = 0) const {
    switch (call) {
      case Call::Connect:
        return x_.connect();
      case Call::Final:
        x_.final_();
        return 0;
      case Call::Cancel:
        return x_.cancel(downloadNumber);
      case Call::CancelAll:
        return x_.cancelAll();
    }
    return 0;
  }

  rig::HostEnvironment& env() { return env_; }
  // The log is read anew on each call, so this shows what was written up to that moment; call it
  // after Invoke.
  std::vector<rig::ErrorEntry> errors() const {
    return rig::ReadErrorEntries(env_.logFile("zendarix.1"));
  }
  // Without the last-error value, for the tests that make no claim about it.
  std::vector<rig::ErrorCode> errorCodes() const {
    return rig::ReadErrorCodes(env_.logFile("zendarix.1"));
  }

 private:
  // Declared before x_ and so destroyed after it: the pointers in x_ never outlive the environment
  // they were bound from.
  rig::HostEnvironment env_;
  rig::Exports x_;
};

// `result` is what Invoke returns, not what the service sent: Final answered with 0x77 still
// expects 0. `downloadNumber` reaches the DLL only for Cancel.
struct ExchangeCase {
  const char* name;
  Call call;
  DWORD downloadNumber;
  int32_t function;
  Bytes requestBody;
  Bytes replyBody;
  DWORD result;
};

class SimpleCallExchangeTest : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(SimpleCallExchangeTest, SendsItsRequestAndReturnsTheResultField) {
  const ExchangeCase& c = GetParam();
  SimpleCalls dll;
  ASSERT_TRUE(dll.ready());
  // Has to exist before Invoke, because without a pipe the call fails at once. The responder may
  // hold `c` by reference, since the parameter outlives this local service.
  rig::FakeService service(dll.env().pipeName(),
                           [&c](const rig::Request&) { return rig::Reply::Normal(c.replyBody); });

  EXPECT_EQ(dll.Invoke(c.call, c.downloadNumber), c.result);
  const std::vector<rig::Request> requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].function, c.function);
  // Checked apart from the body, so that a header announcing the wrong length fails even when the
  // right bytes follow it.
  EXPECT_EQ(requests[0].announcedLength, c.requestBody.size());
  EXPECT_EQ(requests[0].body, c.requestBody);
  EXPECT_THAT(dll.errors(), IsEmpty());
}

// The number 0xA1B2C3D4 has four different bytes, so a wrong byte order would show: it must go out
// as D4 C3 B2 A1. A reply of three values (12 bytes) still yields 5, the first one. Final accepts
// both a full and an empty reply without an error line.
INSTANTIATE_TEST_SUITE_P(
    Calls, SimpleCallExchangeTest,
    ::testing::Values(
        ExchangeCase{"Connect", Call::Connect, 0, 8, {}, rig::Le32s({0x11223344}), 0x11223344},
        ExchangeCase{"ConnectIgnoresFurtherBytes", Call::Connect, 0, 8, {},
                     rig::Le32s({5, 0xFFFFFFFF, 0x2A}), 5},
        ExchangeCase{"Final", Call::Final, 0, 9, {}, rig::Le32s({0x77}), 0},
        ExchangeCase{"FinalReadsNothingOfAnEmptyReply", Call::Final, 0, 9, {}, {}, 0},
        ExchangeCase{"CancelAll", Call::CancelAll, 0, 13, {}, rig::Le32s({0x55}), 0x55},
        ExchangeCase{"Cancel", Call::Cancel, 0xA1B2C3D4, 12, {0xD4, 0xC3, 0xB2, 0xA1},
                     rig::Le32s({0x66}), 0x66},
        // Indistinguishable from a failure for the caller, but no error line.
        ExchangeCase{"CancelAnsweredZero", Call::Cancel, 3, 12, rig::Le32s({3}), rig::Le32s({0}),
                     0}),
    [](const ::testing::TestParamInfo<ExchangeCase>& p) { return std::string(p.param.name); });

// `rtn` is the export's own number in its error lines: 1 Connect, 3 Cancel, 4 CancelAll. Final,
// number 2, has no case because an empty reply is no error for it.
struct ShortReplyCase {
  const char* name;
  Call call;
  Bytes replyBody;
  uint32_t rtn;
};

class SimpleCallShortReplyTest : public ::testing::TestWithParam<ShortReplyCase> {};

TEST_P(SimpleCallShortReplyTest, ReturnsZeroWithItsShortReplyLine) {
  const ShortReplyCase& c = GetParam();
  SimpleCalls dll;
  ASSERT_TRUE(dll.ready());
  rig::FakeService service(dll.env().pipeName(),
                           [&c](const rig::Request&) { return rig::Reply::Normal(c.replyBody); });
  EXPECT_EQ(dll.Invoke(c.call, 9), 0u);
  // Exactly one line: the exchange itself succeeded, so no transport line comes before the
  // export's own. The line is also what tells this 0 from a 0 the service really answered.
  EXPECT_THAT(dll.errorCodes(), ElementsAre(rig::ErrorCode(c.rtn, 0x000C)));
}

// A result needs four bytes; the replies here have two, three and none, three being the longest
// that is still too short.
INSTANTIATE_TEST_SUITE_P(
    Calls, SimpleCallShortReplyTest,
    ::testing::Values(ShortReplyCase{"ConnectTwoBytes", Call::Connect, {1, 2}, 1},
                      ShortReplyCase{"CancelThreeBytes", Call::Cancel, {1, 2, 3}, 3},
                      ShortReplyCase{"CancelAllEmpty", Call::CancelAll, {}, 4}),
    [](const ::testing::TestParamInfo<ShortReplyCase>& p) { return std::string(p.param.name); });

struct NoServiceCase {
  const char* name;
  Call call;
  uint32_t rtn;
};

class SimpleCallNoServiceTest : public ::testing::TestWithParam<NoServiceCase> {};

TEST_P(SimpleCallNoServiceTest, ReturnsZeroAfterTheTransportsLines) {
  const NoServiceCase& c = GetParam();
  SimpleCalls dll;
  ASSERT_TRUE(dll.ready());
  EXPECT_EQ(dll.Invoke(c.call, 1), 0u);
  // No pipe of that name: the first wait fails at once, and the export adds
  // its own line with the same last-error value.
  EXPECT_THAT(dll.errors(),
              ElementsAre(rig::ErrorEntry{0x201, 1, ERROR_FILE_NOT_FOUND},
                          rig::ErrorEntry{c.rtn, 0x000B, ERROR_FILE_NOT_FOUND}));
}

// Final's 0 comes from Invoke itself, so its case rests entirely on the two log lines.
INSTANTIATE_TEST_SUITE_P(
    Calls, SimpleCallNoServiceTest,
    ::testing::Values(NoServiceCase{"Connect", Call::Connect, 1}, NoServiceCase{"Final", Call::Final, 2},
                      NoServiceCase{"Cancel", Call::Cancel, 3},
                      NoServiceCase{"CancelAll", Call::CancelAll, 4}),
    [](const ::testing::TestParamInfo<NoServiceCase>& p) { return std::string(p.param.name); });

// Checks the written text rather than parsed values: rtn and rsn as four hex digits, the error as
// eight, here 2 for ERROR_FILE_NOT_FOUND. The first of the two lines is the transport's.
TEST(SimpleCalls, ConnectWithoutServiceEndsTheLogWithItsOwnLine) {
  SimpleCalls dll;
  ASSERT_TRUE(dll.ready());
  EXPECT_EQ(dll.Invoke(Call::Connect), 0u);
  const std::vector<std::string> lines = rig::ReadLogLines(dll.env().logFile("zendarix.1"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(rig::MatchesTimestamped(lines[1], " qorn_rtn=0001 qorn_rsn=000B error=00000002"))
      << lines[1];
}

TEST(SimpleCalls, CancelWithoutMemoryForItsBodySendsNothing) {
  SimpleCalls dll;
  ASSERT_TRUE(dll.ready());
  rig::FakeService service(dll.env().pipeName());
  rig::HeapWatch watch(dll.env().module());
  ASSERT_TRUE(watch.active());
  // Counted from here on, so the allocation that fails is Cancel's request body, the first one the
  // call makes. Arming it earlier could hit another allocation.
  watch.FailAllocation(1);
  EXPECT_EQ(dll.Invoke(Call::Cancel, 4), 0u);
  // Reason 5 stands alone, with no transport line and no 000B line, because the call gives up
  // before it starts an exchange.
  EXPECT_THAT(dll.errorCodes(), ElementsAre(rig::ErrorCode(3, 5)));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(watch.live(), 0);
}

// Each trace line reduced to its head text or its "<key>".
std::vector<std::string> RecordNames(const std::vector<std::string>& lines) {
  // For example, "<funcid>" followed by any value becomes "<funcid>", which removes handles and
  // names that differ between runs. A line that opens with "<" but has no ">" becomes an empty
  // string, as npos + 1 wraps to 0, and so matches no expected name.
  std::vector<std::string> names;
  for (const std::string& line : lines) {
    names.push_back(line.compare(0, 1, "<") == 0 ? line.substr(0, line.find('>') + 1) : line);
  }
  return names;
}

struct TraceCase {
  const char* name;
  Call call;
  bool sendsBody;
};

class SimpleCallTraceTest : public ::testing::TestWithParam<TraceCase> {};

TEST_P(SimpleCallTraceTest, TracesTheExchangeWithPipeDataOnlyForABody) {
  const TraceCase& c = GetParam();
  rig::HostOptions options;
  options.traceSwitch = true;
  SimpleCalls dll(options);
  ASSERT_TRUE(dll.ready());
  rig::FakeService service(dll.env().pipeName());
  EXPECT_EQ(dll.Invoke(c.call, 0x0102), 0u);

  std::vector<std::string> names = RecordNames(rig::ReadTraceLines(dll.env().logFile("zendarix.F1")));
  const auto first = std::find(names.begin(), names.end(), "  --- pipe init infomation ---");
  ASSERT_NE(first, names.end());
  names.erase(names.begin(), first);
  std::vector<std::string> expected = {
      "  --- pipe init infomation ---", "<funcid>", "<pipename>", "<pipehandle>", "<pipeserver>",
      "  --- pipe write infomation ---", "<write pipehead>"};
  if (c.sendsBody) expected.push_back("<write pipedata>");
  for (const char* name : {"  --- pipe read infomation ---", "<read pipehead>", "<read pipedata>",
                           "  --- pipe close infomation ---", "<funcid>", "<pipename>",
                           "<pipehandle>"}) {
    expected.push_back(name);
  }
  EXPECT_EQ(names, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SimpleCallTraceTest,
    ::testing::Values(TraceCase{"Connect", Call::Connect, false}, TraceCase{"Final", Call::Final, false},
                      TraceCase{"CancelAll", Call::CancelAll, false},
                      TraceCase{"Cancel", Call::Cancel, true}),
    [](const ::testing::TestParamInfo<TraceCase>& p) { return std::string(p.param.name); });

}  // namespace
