// Tx_OleURLGetDownloadFileName as a host sees it: the request, what lands in
// the caller's buffer (and what never does), and what a failure leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/leak_count.h"
#include "rig/log_files.h"
#include "zendarix.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using FileNameFn = decltype(&Tx_OleURLGetDownloadFileName);

// No name, filler or terminator used in this file contains 0xEE, so a byte the library wrote can't
// be mistaken for one it left alone.
constexpr char kUntouched = '\xEE';
// Must stay larger than the sizes the cases announce (at most 11, apart from the huge one), so
// that a write past the announced end still lands in checked memory.
constexpr size_t kStorage = 32;

// A function-14 reply: found, name length, name offset, filler, the name.
std::vector<uint8_t> NameReply(uint32_t found, const std::string& name, uint32_t offset = 0) {
  // The offset counts from the end of these three words: with offset 5 the name starts at byte 12
  // + 5 = 17 of the body.
  std::vector<uint8_t> r = rig::Le32s({found, static_cast<uint32_t>(name.size()), offset});
  rig::Append(&r, std::string(offset, '~'));
  rig::Append(&r, name);
  return r;
}

// Drops the tail but leaves the length field as it was. NameReply(1, "file.bin") is 12 + 8 = 20
// bytes, so cutting it to 19 leaves a reply that announces eight characters and holds seven.
std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// What the caller's storage holds when `bytes` were written at its start.
std::string Written(const std::string& bytes) {
  // The replacement covers as many bytes as it inserts, so the result stays 32 long as long as
  // `bytes` is no longer than that.
  std::string s(kStorage, kUntouched);
  s.replace(0, bytes.size(), bytes);
  return s;
}

// Tests that need a service start it themselves; without one the pipe has no listener. The service
// is declared after the environment and so is destroyed before it.
class FileNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(env_.Load(), nullptr) << GetLastError();
    fileName_ = env_.Export<FileNameFn>("Tx_OleURLGetDownloadFileName");
    ASSERT_NE(fileName_, nullptr);
    storage_.assign(kStorage, kUntouched);
  }

  void StartServiceReplying(std::vector<uint8_t> body) {
    // The lambda holds its own copy of the body and gives the same answer to each request, so one
    // service can serve a whole loop of calls.
    service_ = std::make_unique<rig::FakeService>(
        env_.pipeName(), [body](const rig::Request&) { return rig::Reply::Normal(body); });
    ASSERT_TRUE(service_->listening());
  }
  size_t RequestCount() const { return service_ ? service_->requests().size() : 0; }
  std::vector<rig::ErrorCode> ErrorCodes() const { return rig::ReadErrorCodes(env_.logFile("zendarix.1")); }

  rig::HostEnvironment env_;
  FileNameFn fileName_ = nullptr;
  std::string storage_;  // the caller's buffer, larger than it says
  std::unique_ptr<rig::FakeService> service_;
};

TEST_F(FileNameTest, RequestIsTheDownloadNumber) {
  StartServiceReplying(NameReply(1, "a.bin"));

  // Four different bytes, so a swapped or truncated number would show in the body.
  EXPECT_EQ(fileName_(0xA1B2C3D4, &storage_[0], 10), 1u);

  const std::vector<rig::Request> requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].function, 14);
  EXPECT_EQ(requests[0].announcedLength, 4u);
  EXPECT_EQ(requests[0].body, rig::Le32s({0xA1B2C3D4}));
}

struct NameCase {
  const char* name;
  std::vector<uint8_t> reply;
  DWORD bufferSize;
  DWORD result;
  std::string storage;                // the caller's storage afterwards
  std::vector<rig::ErrorCode> lines;  // the error log afterwards
};

// Each case is one call judged by three things: the result, all 32 bytes of storage and the
// complete error log.
class NameCaseTest : public FileNameTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameCaseTest, CopiesOnlyWhatFits) {
  const NameCase& c = GetParam();
  StartServiceReplying(c.reply);

  EXPECT_EQ(fileName_(7, &storage_[0], c.bufferSize), c.result);

  // Comparing the whole storage catches a write past the announced size as well as a partial copy
  // before a refusal.
  EXPECT_EQ(storage_, c.storage);
  EXPECT_EQ(ErrorCodes(), c.lines);
}

const std::string kNothing = Written("");

// The terminator needs room too: nine characters fit a size of 10, ten need 11, and an empty name
// needs 1. A name counts only up to its first NUL, so "ab\0cd" needs 3 bytes although the reply
// announces 5. The size 0xFFFFFFFF must not wrap in the comparison. Too little room logs {5, 7}
// and an unreadable reply {5, 0xC}, while "not found" is a normal answer and logs nothing.
// Explicit string lengths keep the NULs that a plain literal would lose.
INSTANTIATE_TEST_SUITE_P(
    Names, NameCaseTest,
    ::testing::Values(
        NameCase{"NineCharactersInTen", NameReply(1, "123456789"), 10, 1, Written(std::string("123456789\0", 10)), {}},
        NameCase{"TenCharactersInTen", NameReply(1, "1234567890"), 10, 0, kNothing, {{5, 7}}},
        NameCase{"TenCharactersInEleven", NameReply(1, "1234567890"), 11, 1, Written(std::string("1234567890\0", 11)), {}},
        NameCase{"EmptyNameNoRoom", NameReply(1, ""), 0, 0, kNothing, {{5, 7}}},
        NameCase{"EmptyNameOneByte", NameReply(1, ""), 1, 1, Written(std::string(1, '\0')), {}},
        NameCase{"NulInsideCountsUpToIt", NameReply(1, std::string("ab\0cd", 5)), 3, 1, Written(std::string("ab\0", 3)), {}},
        NameCase{"NulInsideStillTooLong", NameReply(1, std::string("ab\0cd", 5)), 2, 0, kNothing, {{5, 7}}},
        NameCase{"AtAnOffset", NameReply(1, "file.bin", 5), 9, 1, Written(std::string("file.bin\0", 9)), {}},
        NameCase{"HugeBufferSize", NameReply(1, "x"), 0xFFFFFFFF, 1, Written(std::string("x\0", 2)), {}},
        NameCase{"NotFound", rig::Le32s({0}), 10, 0, kNothing, {}},
        NameCase{"NotFoundWithAName", NameReply(0, "ignored"), 10, 0, kNothing, {}},
        NameCase{"FoundNoLength", rig::Le32s({1}), 10, 0, kNothing, {{5, 0xC}}},
        NameCase{"NameCutShort", Cut(NameReply(1, "file.bin"), 19), 10, 0, kNothing, {{5, 0xC}}},
        NameCase{"NameOffsetPastTheEnd", rig::Le32s({1, 0, 1}), 10, 0, kNothing, {{5, 0xC}}}),
    [](const ::testing::TestParamInfo<NameCase>& p) { return std::string(p.param.name); });

TEST_F(FileNameTest, NullBufferWithASizeIsRefusedBeforeAnythingIsSent) {
  StartServiceReplying(NameReply(1, "a.bin"));

  EXPECT_EQ(fileName_(7, nullptr, 10), 0u);

  EXPECT_EQ(RequestCount(), 0u);
  EXPECT_THAT(ErrorCodes(), ElementsAre(rig::ErrorCode{5, 1}));
}

// A null buffer is refused up front only when it claims a size. With size 0 the request goes out,
// and even the empty name then fails for want of its terminator's byte.
TEST_F(FileNameTest, NullBufferOfSizeZeroAsksAndFindsNoRoom) {
  StartServiceReplying(NameReply(1, ""));

  EXPECT_EQ(fileName_(7, nullptr, 0), 0u);

  EXPECT_EQ(RequestCount(), 1u);
  EXPECT_THAT(ErrorCodes(), ElementsAre(rig::ErrorCode{5, 7}));
}

TEST_F(FileNameTest, NoServiceReturnsZeroAfterTheTransportLines) {
  EXPECT_EQ(fileName_(7, &storage_[0], 10), 0u);

  EXPECT_EQ(storage_, kNothing);
  const std::vector<rig::ErrorCode> codes = ErrorCodes();
  ASSERT_GE(codes.size(), 2u);
  // The transport logs first under its own code 0x201; the export's line closes the log.
  EXPECT_EQ(codes.front().first, 0x201u);
  EXPECT_EQ(codes.back(), (rig::ErrorCode{5, 0xB}));
}

// One successful call counts the allocations, then each is made to fail in turn on the same watch.
TEST_F(FileNameTest, EachFailedAllocationReturnsZeroAndLeavesNothing) {
  StartServiceReplying(NameReply(1, "file.bin"));
  rig::HeapWatch heap(env_.module());
  ASSERT_TRUE(heap.active());
  ASSERT_EQ(fileName_(7, &storage_[0], 10), 1u);
  const long allocations = heap.allocations();
  ASSERT_GE(allocations, 3);  // body, reply, name
  ASSERT_EQ(heap.live(), 0);
  // The successful call wrote the name. One reset is enough, because no failing call below may
  // write.
  storage_.assign(kStorage, kUntouched);

  for (long nth = 1; nth <= allocations; ++nth) {
    // The log grows over the whole loop, so only a higher count proves that this round added a
    // line.
    const size_t linesBefore = ErrorCodes().size();
    heap.FailAllocation(nth);

    EXPECT_EQ(fileName_(7, &storage_[0], 10), 0u) << "allocation " << nth;

    // Ends the arming before the checks, so that it can't reach into later calls.
    heap.FailAllocation(0);
    EXPECT_EQ(heap.live(), 0) << "allocation " << nth;
    EXPECT_EQ(storage_, kNothing) << "allocation " << nth;
    const std::vector<rig::ErrorCode> codes = ErrorCodes();
    ASSERT_GT(codes.size(), linesBefore) << "allocation " << nth;
    EXPECT_EQ(codes.back().first, 5u) << "allocation " << nth;
    // Code 5 is the export's own failed allocation, 0xB an exchange that failed underneath it.
    EXPECT_TRUE(codes.back().second == 5 || codes.back().second == 0xB)
        << "allocation " << nth << ": rsn " << codes.back().second;
  }
  // The last allocation is the name's copy, after the exchange.
  EXPECT_EQ(ErrorCodes().back(), (rig::ErrorCode{5, 5}));
}

}  // namespace
