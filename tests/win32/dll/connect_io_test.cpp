// wti_connect_io as a host sees it: the bytes the service receives, what
// lands in the caller's record and buffers, and what a failure leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/leak_count.h"
#include "rig/log_files.h"
#include "zendarix.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ConnectIoFn = decltype(&wti_connect_io);

constexpr uint32_t kRtn = 14;
constexpr uint8_t kUntouched = 0xEE;
constexpr uint32_t kNotRead = 0xDEADBEEF;

// A function-6 reply: result, len1, len2, word, -, offset 1, offset 2, -, data.
std::vector<uint8_t> ConnectIoReply(uint32_t result, uint32_t len1, uint32_t len2, uint32_t word,
                                    uint32_t offset1, uint32_t offset2, const std::string& data) {
  std::vector<uint8_t> r = rig::Le32s({result, len1, len2, word, kNotRead, offset1, offset2, kNotRead});
  rig::Append(&r, data);
  return r;
}

// The caller's side: the record, and each buffer inside guard bytes so that
// a write before or past the announced region shows. The leading words hold
// values the library has no business changing.
struct Caller {
  static constexpr size_t kGuard = 8;
  static constexpr size_t kRoom = 3000;
  uint8_t storage1[kGuard + kRoom + kGuard];
  uint8_t storage2[kGuard + kRoom + kGuard];
  ConnectIoBlock io;

  Caller(const std::string& data1, const std::string& data2, DWORD word) {
    memset(storage1, kUntouched, sizeof(storage1));
    memset(storage2, kUntouched, sizeof(storage2));
    memcpy(storage1 + kGuard, data1.data(), data1.size());
    memcpy(storage2 + kGuard, data2.data(), data2.size());
    io.reserved[0] = 0xA5A5A5A5;
    io.reserved[1] = 0;
    io.reserved[2] = 0xFFFFFFFF;
    io.buffer1 = storage1 + kGuard;
    io.length1 = static_cast<DWORD>(data1.size());
    io.buffer2 = storage2 + kGuard;
    io.length2 = static_cast<DWORD>(data2.size());
    io.word = word;
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  std::string Storage1() const { return Render(storage1, sizeof(storage1)); }
  std::string Storage2() const { return Render(storage2, sizeof(storage2)); }
  // What a storage should hold when `bytes` were written at its buffer's start.
  static std::string Expected(const std::string& bytes) {
    std::vector<uint8_t> v(kGuard + kRoom + kGuard, kUntouched);
    memcpy(v.data() + kGuard, bytes.data(), bytes.size());
    return Render(v.data(), v.size());
  }

  // Runs of untouched bytes as "[N untouched]", printable bytes as they are,
  // others in hex, so a failure shows where a buffer differs.
  static std::string Render(const uint8_t* bytes, size_t size) {
    std::string out;
    for (size_t i = 0; i < size;) {
      if (bytes[i] == kUntouched) {
        size_t run = i;
        while (run < size && bytes[run] == kUntouched) ++run;
        out += "[" + std::to_string(run - i) + " untouched]";
        i = run;
      } else {
        char hex[8];
        if (bytes[i] >= 0x20 && bytes[i] < 0x7F) {
          out += static_cast<char>(bytes[i]);
        } else {
          snprintf(hex, sizeof(hex), "\\x%02X", bytes[i]);
          out += hex;
        }
        ++i;
      }
    }
    return out;
  }
};

// Everything the caller can see, to compare a record before and after a call.
struct Snapshot {
  DWORD reserved[3];
  void* buffer1;
  DWORD length1;
  void* buffer2;
  DWORD length2;
  DWORD word;
  std::string storage1;
  std::string storage2;

  explicit Snapshot(const Caller& c)
      : reserved{c.io.reserved[0], c.io.reserved[1], c.io.reserved[2]},
        buffer1(c.io.buffer1),
        length1(c.io.length1),
        buffer2(c.io.buffer2),
        length2(c.io.length2),
        word(c.io.word),
        storage1(c.Storage1()),
        storage2(c.Storage2()) {}
};

void ExpectUnchanged(const Snapshot& before, const Caller& after) {
  const Snapshot now(after);
  EXPECT_EQ(now.reserved[0], before.reserved[0]);
  EXPECT_EQ(now.reserved[1], before.reserved[1]);
  EXPECT_EQ(now.reserved[2], before.reserved[2]);
  EXPECT_EQ(now.buffer1, before.buffer1);
  EXPECT_EQ(now.length1, before.length1);
  EXPECT_EQ(now.buffer2, before.buffer2);
  EXPECT_EQ(now.length2, before.length2);
  EXPECT_EQ(now.word, before.word);
  EXPECT_EQ(now.storage1, before.storage1);
  EXPECT_EQ(now.storage2, before.storage2);
}

class ConnectIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(env_.Load(), nullptr) << GetLastError();
    connectIo_ = env_.Export<ConnectIoFn>("wti_connect_io");
    ASSERT_NE(connectIo_, nullptr);
  }

  void StartService(rig::Responder responder) {
    service_ = std::make_unique<rig::FakeService>(env_.pipeName(), std::move(responder));
    ASSERT_TRUE(service_->listening());
  }
  void StartServiceReplying(std::vector<uint8_t> body) {
    StartService([body](const rig::Request&) { return rig::Reply::Normal(body); });
  }
  size_t RequestCount() const { return service_ ? service_->requests().size() : 0; }

  std::vector<rig::ErrorCode> ErrorCodes() const {
    return rig::ReadErrorCodes(env_.logFile("zendarix.1"));
  }

  rig::HostEnvironment env_;
  ConnectIoFn connectIo_ = nullptr;
  std::unique_ptr<rig::FakeService> service_;
};

// The request body, byte for byte.

struct BodyCase {
  const char* name;
  std::string data1;
  std::string data2;
  DWORD word;
  const char* text;
  std::vector<uint8_t> expected;
};

std::vector<uint8_t> ExpectedBody(std::initializer_list<uint32_t> header, const std::string& items) {
  std::vector<uint8_t> body = rig::Le32s(header);
  rig::Append(&body, items);
  rig::AppendLe32(&body, 0);
  return body;
}

class ConnectIoBodyTest : public ConnectIoTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(ConnectIoBodyTest, SendsHeaderItemsAndTrailingZeros) {
  const BodyCase& c = GetParam();
  StartServiceReplying(ConnectIoReply(0x1234, 0, 0, 0, 0, 0, ""));
  Caller caller(c.data1, c.data2, c.word);

  EXPECT_EQ(connectIo_(&caller.io, 0, c.text), 0x1234u);

  const std::vector<rig::Request> requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].function, 6);
  EXPECT_EQ(requests[0].announcedLength, c.expected.size());
  EXPECT_EQ(requests[0].body, c.expected);
}

const std::string kLong1(2100, 'L');  // with the rest, the body needs two pieces

INSTANTIATE_TEST_SUITE_P(
    Bodies, ConnectIoBodyTest,
    ::testing::Values(
        BodyCase{"NoDataNullText", "", "", 0x11223344, nullptr,
                 ExpectedBody({0, 0, 0x11223344, 0, 0, 0, 0}, "")},
        BodyCase{"NoDataEmptyText", "", "", 0x11223344, "",
                 ExpectedBody({0, 0, 0x11223344, 0, 0, 0, 0}, "")},
        BodyCase{"DataAndText", "abc", "hello", 7, "path/x",
                 ExpectedBody({3, 5, 7, 6, 0, 3, 8}, "abchellopath/x")},
        BodyCase{"BinaryDataNoText", std::string("\0\x01\xFF", 3), std::string("\xFE\0", 2), 0xFFFFFFFF,
                 nullptr, ExpectedBody({3, 2, 0xFFFFFFFF, 0, 0, 3, 5}, std::string("\0\x01\xFF\xFE\0", 5))},
        BodyCase{"OnlyTheSecondBuffer", "", "xy", 0, "t", ExpectedBody({0, 2, 0, 1, 0, 0, 2}, "xyt")},
        BodyCase{"LongerThanOnePiece", kLong1, "22", 9, "text",
                 ExpectedBody({2100, 2, 9, 4, 0, 2100, 2102}, kLong1 + "22text")}),
    [](const ::testing::TestParamInfo<BodyCase>& p) { return std::string(p.param.name); });

// What the reply writes back.

// One reply, and everything the caller sees afterwards: the result, both
// lengths and the word from the reply, both buffer pointers and the leading
// words as they were, and in each storage the item's bytes over the start of
// what was sent (the rest as it was, no byte outside the buffer touched).
struct ReplyCase {
  const char* name;
  // The reply: result, lengths, word, the items' offsets in `data`.
  uint32_t result, len1, len2, word, offset1, offset2;
  std::string data;
  // What the caller sends.
  std::string sent1, sent2;
  DWORD sentWord;
  const char* text;
  // What the caller sees.
  DWORD returned, length1, length2, wordBack;
  std::string storage1, storage2;  // the bytes from each buffer's start
};

class ConnectIoReplyTest : public ConnectIoTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ConnectIoReplyTest, WritesTheItemsIntoTheCallersBuffers) {
  const ReplyCase& c = GetParam();
  StartServiceReplying(ConnectIoReply(c.result, c.len1, c.len2, c.word, c.offset1, c.offset2, c.data));
  Caller caller(c.sent1, c.sent2, c.sentWord);
  const Snapshot before(caller);

  EXPECT_EQ(connectIo_(&caller.io, 0, c.text), c.returned);

  EXPECT_EQ(caller.io.length1, c.length1);
  EXPECT_EQ(caller.io.length2, c.length2);
  EXPECT_EQ(caller.io.word, c.wordBack);
  EXPECT_EQ(caller.io.buffer1, before.buffer1);
  EXPECT_EQ(caller.io.buffer2, before.buffer2);
  EXPECT_EQ(caller.Storage1(), Caller::Expected(c.storage1));
  EXPECT_EQ(caller.Storage2(), Caller::Expected(c.storage2));
  EXPECT_THAT(caller.io.reserved, ElementsAre(0xA5A5A5A5u, 0u, 0xFFFFFFFFu));
  EXPECT_THAT(ErrorCodes(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ConnectIoReplyTest,
    ::testing::Values(
        // Item 2 comes first in the reply, with filler before, between and
        // after; the received bytes land over the start of what was sent.
        ReplyCase{"ItemsLandAtTheirOffsetsInTheirBuffers", 0x55, 5, 6, 0xCAFEBABE, 12, 4,
                  std::string("....") + "SECOND" + "~~" + "first" + "!!!", "sent-1", "sent-two", 3, "t",
                  0x55, 5, 6, 0xCAFEBABE, "first1", "SECONDwo"},
        ReplyCase{"ItemsMayBeLongerThanWhatWasSent", 0, 2500, 3, 1, 0, 2500,
                  std::string(2500, 'b') + "xyz", "a", "", 0, nullptr,
                  0, 2500, 3, 1, std::string(2500, 'b'), "xyz"},
        ReplyCase{"ZeroLengthsLeaveBothBuffersUntouched", 2, 0, 0, 0x77, 0, 0, "", "abc", "defg", 1, "t",
                  2, 0, 0, 0x77, "abc", "defg"}),
    [](const ::testing::TestParamInfo<ReplyCase>& p) { return std::string(p.param.name); });

// Failures: the record, both lengths, the word and both buffers stay as they
// were, and no heap block is left behind.

enum class Fault { NoService, FirstAllocationFails, ServiceReplies };

struct FaultCase {
  const char* name;
  Fault fault;
  std::vector<uint8_t> reply;  // for ServiceReplies
  DWORD result;
  uint32_t rsn;       // of the export's own line, the last one
  bool onlyLine;      // the export's line is the only one
};

class ConnectIoFaultTest : public ConnectIoTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ConnectIoFaultTest, LeavesEverythingAsItWas) {
  const FaultCase& c = GetParam();
  if (c.fault != Fault::NoService) {
    const std::vector<uint8_t> reply =
        c.fault == Fault::ServiceReplies ? c.reply : ConnectIoReply(0, 1, 1, 9, 0, 1, "xy");
    StartServiceReplying(reply);
  }
  Caller caller("abc", "defgh", 0x1234);
  const Snapshot before(caller);
  rig::HeapWatch heap(env_.module());
  ASSERT_TRUE(heap.active());
  if (c.fault == Fault::FirstAllocationFails) heap.FailAllocation(1);

  EXPECT_EQ(connectIo_(&caller.io, 0, "text"), c.result);

  ExpectUnchanged(before, caller);
  EXPECT_EQ(heap.live(), 0);
  const std::vector<rig::ErrorCode> codes = ErrorCodes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), rig::ErrorCode(kRtn, c.rsn));
  if (c.onlyLine) {
    EXPECT_EQ(codes.size(), 1u);
  }
  EXPECT_EQ(RequestCount(), c.fault == Fault::ServiceReplies ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ConnectIoFaultTest,
    ::testing::Values(
        FaultCase{"NoService", Fault::NoService, {}, TX_ERR_SERVICE, 0x000B, false},
        FaultCase{"BodyAllocationFails", Fault::FirstAllocationFails, {}, TX_ERR_MEMORY, 0x0005, true},
        FaultCase{"ReplyOnlyResult", Fault::ServiceReplies, rig::Le32s({0}), TX_ERR_SERVICE, 0x000C,
                  true},
        // All fields read, but shorter than the fixed header that items follow.
        FaultCase{"ReplyWithoutItsLastField", Fault::ServiceReplies,
                  rig::Le32s({0, 0, 0, 0, 0, 0, 0}), TX_ERR_SERVICE, 0x000C, true},
        FaultCase{"FirstItemPastTheEnd", Fault::ServiceReplies, ConnectIoReply(0, 4, 0, 1, 0, 0, "abc"),
                  TX_ERR_SERVICE, 0x000C, true},
        // The first item fits; nothing of it may be written either.
        FaultCase{"SecondItemPastTheEnd", Fault::ServiceReplies,
                  ConnectIoReply(0, 2, 5, 1, 0, 2, "ABCDEF"), TX_ERR_SERVICE, 0x000C, true},
        FaultCase{"OffsetPastTheEnd", Fault::ServiceReplies, ConnectIoReply(0, 1, 0, 1, 100, 0, "abc"),
                  TX_ERR_SERVICE, 0x000C, true},
        FaultCase{"OffsetWrapsAround", Fault::ServiceReplies,
                  ConnectIoReply(0, 8, 0, 1, 0xFFFFFFFC, 0, "12345678"), TX_ERR_SERVICE, 0x000C, true}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

TEST_F(ConnectIoTest, ServiceClosingWithoutReplyLeavesEverythingAsItWas) {
  StartService([](const rig::Request&) { return rig::Reply::Close(); });
  Caller caller("abc", "defgh", 0x1234);
  const Snapshot before(caller);

  EXPECT_EQ(connectIo_(&caller.io, 0, "text"), TX_ERR_SERVICE);

  ExpectUnchanged(before, caller);
  const std::vector<rig::ErrorCode> codes = ErrorCodes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), rig::ErrorCode(kRtn, 0x000B));
}

// Every allocation of a call failed in turn: each gives a local failure that
// leaves the record as it was and no block behind.
TEST_F(ConnectIoTest, EachFailedAllocationLeavesEverythingAsItWas) {
  StartServiceReplying(ConnectIoReply(0, 2, 2, 9, 0, 2, "wxyz"));
  long allocations = 0;
  {
    Caller caller("abc", "defgh", 0x1234);
    rig::HeapWatch heap(env_.module());
    ASSERT_TRUE(heap.active());
    ASSERT_EQ(connectIo_(&caller.io, 0, "text"), 0u);
    allocations = heap.allocations();
    EXPECT_EQ(heap.live(), 0);
  }
  ASSERT_GT(allocations, 0);
  for (long nth = 1; nth <= allocations; ++nth) {
    SCOPED_TRACE(nth);
    Caller caller("abc", "defgh", 0x1234);
    const Snapshot before(caller);
    rig::HeapWatch heap(env_.module());
    heap.FailAllocation(nth);
    const DWORD result = connectIo_(&caller.io, 0, "text");
    EXPECT_TRUE(result == TX_ERR_MEMORY || result == TX_ERR_SERVICE) << std::hex << result;
    ExpectUnchanged(before, caller);
    EXPECT_EQ(heap.live(), 0);
  }
}

TEST_F(ConnectIoTest, NullRecordIsRefused) {
  StartServiceReplying(ConnectIoReply(0, 0, 0, 0, 0, 0, ""));

  EXPECT_EQ(connectIo_(nullptr, 0, "text"), TX_ERR_PARAM);

  EXPECT_EQ(RequestCount(), 0u);
  EXPECT_THAT(ErrorCodes(), ElementsAre(rig::ErrorCode(kRtn, 0x0001)));
}

// Lengths whose sum passes 32 bits must not wrap into a small body: the
// buffers (far smaller than their lengths) are never read and nothing is
// sent.
TEST_F(ConnectIoTest, BodyLargerThan32BitsCountsAsNoMemory) {
  StartServiceReplying(ConnectIoReply(0, 0, 0, 0, 0, 0, ""));
  Caller caller("", "", 5);
  caller.io.length1 = 0xFFFFFFF0;
  caller.io.length2 = 0x10;

  EXPECT_EQ(connectIo_(&caller.io, 0, "abcd"), TX_ERR_MEMORY);

  EXPECT_EQ(caller.io.length1, 0xFFFFFFF0u);
  EXPECT_EQ(caller.io.length2, 0x10u);
  EXPECT_EQ(caller.io.word, 5u);
  EXPECT_EQ(RequestCount(), 0u);
  EXPECT_THAT(ErrorCodes(), ElementsAre(rig::ErrorCode(kRtn, 0x0005)));
}

// Null buffers: refused before anything is sent when they have bytes to
// send; allowed with length 0, as long as the reply puts nothing into them.
struct NullBufferCase {
  const char* name;
  bool null1;
  DWORD length1;
  bool null2;
  DWORD length2;
  std::vector<uint8_t> reply;
  DWORD result;
  std::vector<rig::ErrorCode> lines;
  size_t requests;
};

class ConnectIoNullBufferTest : public ConnectIoTest,
                                public ::testing::WithParamInterface<NullBufferCase> {};

TEST_P(ConnectIoNullBufferTest, IsRefusedOrServedAsItsLengthsSay) {
  const NullBufferCase& c = GetParam();
  StartServiceReplying(c.reply);
  Caller caller("abc", "defgh", 0x1234);
  if (c.null1) caller.io.buffer1 = nullptr;
  if (c.null2) caller.io.buffer2 = nullptr;
  caller.io.length1 = c.length1;
  caller.io.length2 = c.length2;
  const Snapshot before(caller);
  rig::HeapWatch heap(env_.module());
  ASSERT_TRUE(heap.active());

  const DWORD result = connectIo_(&caller.io, 0, "text");

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(heap.live(), 0);
  EXPECT_THAT(ErrorCodes(), ::testing::ElementsAreArray(c.lines));
  EXPECT_EQ(RequestCount(), c.requests);
  if (c.result != 0x77) {
    ExpectUnchanged(before, caller);
  } else {
    EXPECT_EQ(caller.io.length1, 0u);
    EXPECT_EQ(caller.io.length2, 0u);
    EXPECT_EQ(caller.io.word, 9u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectIoNullBufferTest,
    ::testing::Values(
        NullBufferCase{"FirstNullWithLength", true, 3, false, 5, ConnectIoReply(0x77, 0, 0, 9, 0, 0, ""),
                       TX_ERR_PARAM, {{kRtn, 0x0001}}, 0},
        NullBufferCase{"SecondNullWithLength", false, 3, true, 5,
                       ConnectIoReply(0x77, 0, 0, 9, 0, 0, ""), TX_ERR_PARAM, {{kRtn, 0x0001}}, 0},
        NullBufferCase{"BothNullWithLengthZero", true, 0, true, 0,
                       ConnectIoReply(0x77, 0, 0, 9, 0, 0, ""), 0x77, {}, 1},
        NullBufferCase{"ReplyHasBytesForANullFirstBuffer", true, 0, false, 0,
                       ConnectIoReply(0x77, 2, 0, 9, 0, 0, "xy"), TX_ERR_SERVICE, {{kRtn, 0x0007}}, 1},
        NullBufferCase{"ReplyHasBytesForANullSecondBuffer", false, 0, true, 0,
                       ConnectIoReply(0x77, 0, 2, 9, 0, 0, "xy"), TX_ERR_SERVICE, {{kRtn, 0x0007}}, 1}),
    [](const ::testing::TestParamInfo<NullBufferCase>& p) { return std::string(p.param.name); });

}  // namespace
