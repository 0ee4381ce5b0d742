/*
 * Checks the framing and body code against hand-computed bytes and limits: header encoding, chunk
 * sizes, bounds-checked reads from a reply, and the building of request bodies. The reply readers
 * run over tables of boundary cases, with offsets and lengths near the 32-bit limit. The request
 * tests follow one path: size the body, fill it, then let NewRequestBody do both in a block that
 * the caller must free.
 */
#include "wire/frame.h"
#include "wire/raw_body.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// The function number is signed: -2 travels as its two's complement FE FF FF FF and must come back
// negative.
TEST(FrameHeader, EncodesLittleEndianAndRoundTrips) {
  uint8_t bytes[kFrameHeaderSize];
  EncodeFrameHeader(FrameHeader{-2, 0x01020304}, bytes);
  const std::vector<uint8_t> expected{0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), expected);
  const FrameHeader back = DecodeFrameHeader(bytes);
  EXPECT_EQ(back.function, -2);
  EXPECT_EQ(back.length, 0x01020304u);
}

// A length of 2049 yields 2048, which leaves one byte for a second call; 0 yields 0, so a loop
// over the chunks can end.
TEST(FrameChunks, SplitsAt2048) {
  EXPECT_EQ(NextChunkSize(0), 0u);
  EXPECT_EQ(NextChunkSize(1), 1u);
  EXPECT_EQ(NextChunkSize(2048), 2048u);
  EXPECT_EQ(NextChunkSize(2049), 2048u);
}

struct FieldCase {
  uint32_t replyLength;
  uint32_t offset;
  bool fits;
};

class ReplyFieldTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(ReplyFieldTest, ReadsOnlyWholeFieldsInsideTheReply) {
  const FieldCase c = GetParam();
  // The spare byte keeps a read that runs one byte over inside the vector: with length 3 and
  // offset 0 it would return 0xABABABAB instead of leaving the marker.
  std::vector<uint8_t> reply(c.replyLength + 1, 0xAB);  // one spare byte past the end
  const ReplyReader reader{reply.data(), c.replyLength, 0};
  uint32_t value = 0x5A5A5A5A;
  EXPECT_EQ(ReadReplyField(reader, c.offset, &value), c.fits);
  // A refused read must leave the caller's value as it was.
  EXPECT_EQ(value, c.fits ? 0xABABABABu : 0x5A5A5A5Au);
}

// In 32 bits 0xFFFFFFFE + 4 wraps to 2, which would seem to fit in 8 bytes, so the check must not
// wrap.
INSTANTIATE_TEST_SUITE_P(Bounds, ReplyFieldTest,
                         ::testing::Values(FieldCase{0, 0, false}, FieldCase{3, 0, false},
                                           FieldCase{4, 0, true}, FieldCase{7, 4, false},
                                           FieldCase{8, 4, true}, FieldCase{8, 5, false},
                                           FieldCase{8, 0xFFFFFFFE, false},
                                           FieldCase{8, 0xFFFFFFFF, false}));

struct ItemCase {
  uint32_t replyLength;
  uint32_t fixedSize;
  uint32_t offset;
  uint32_t length;
  bool fits;
};

class ReplyItemTest : public ::testing::TestWithParam<ItemCase> {};

TEST_P(ReplyItemTest, AcceptsOnlyItemsInsideTheReply) {
  const ItemCase c = GetParam();
  std::vector<uint8_t> reply(c.replyLength);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i);
  const ReplyReader reader{reply.data(), c.replyLength, c.fixedSize};
  const uint8_t* bytes = nullptr;
  ASSERT_EQ(ReadReplyItem(reader, c.offset, c.length, &bytes), c.fits);
  // Offsets count from the end of the fixed part, so 12 and 2 give byte 14. An empty item's
  // pointer is left unchecked.
  if (c.fits && c.length > 0) EXPECT_EQ(bytes, reply.data() + c.fixedSize + c.offset);
}

// The wrapping cases would pass a plain 32-bit sum: 12 + 0xFFFFFFFF + 2 becomes 13, and 12 + 4 +
// 0xFFFFFFFE becomes 14, both below 20.
INSTANTIATE_TEST_SUITE_P(
    Bounds, ReplyItemTest,
    ::testing::Values(ItemCase{12, 12, 0, 0, true},              // empty item right at the end
                      ItemCase{8, 12, 0, 0, false},              // reply shorter than its header
                      ItemCase{20, 12, 2, 6, true},              // item after a gap, ends at the end
                      ItemCase{20, 12, 2, 7, false},             // one byte past the end
                      ItemCase{20, 12, 9, 0, false},             // offset past the end
                      ItemCase{20, 12, 0xFFFFFFFF, 2, false},    // offset + length wraps
                      ItemCase{20, 12, 4, 0xFFFFFFFE, false}));  // length wraps

TEST(RequestBody, ItemsBackToBackThenFourZeroBytes) {
  const char name[] = "abc";
  const uint32_t lengths[] = {3, 0, 2};
  uint32_t total = 0;
  ASSERT_TRUE(RequestBodySize(8, lengths, 3, &total));
  EXPECT_EQ(total, 8u + 3 + 0 + 2 + 4);

  // Filling with 0xEE shows that the four closing zeros are really written and not just left over.
  std::vector<uint8_t> body(total, 0xEE);
  const uint32_t fields[] = {3, 0x11223344};
  const RequestItem items[] = {{name, 3}, {nullptr, 0}, {"xy", 2}};
  FillRequestBody(body.data(), fields, 2, items, 3);
  const std::vector<uint8_t> expected{3, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 'a', 'b', 'c',
                                      'x', 'y', 0, 0, 0, 0};
  EXPECT_EQ(body, expected);
}

TEST(RequestBody, NewRequestBodyIsTheFilledBlock) {
  const uint32_t fields[] = {2, 0};
  const RequestItem item{"ok", 2};
  uint32_t length = 0;
  uint8_t* body = NewRequestBody(fields, 2, &item, 1, &length);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(body, body + length),
            (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 'o', 'k', 0, 0, 0, 0}));
  free(body);
}

// The sum is 4 + 0xFFFFFFF0 + 0x20 + 4 = 0x100000018, which would wrap to 24. The items have null
// pointers, so the refusal must come before any copying, and the length stays 7.
TEST(RequestBody, NewRequestBodyPast32BitsIsNoBlock) {
  const uint32_t fields[] = {0};
  const RequestItem items[] = {{nullptr, 0xFFFFFFF0u}, {nullptr, 0x20u}};
  uint32_t length = 7;
  EXPECT_EQ(NewRequestBody(fields, 1, items, 2, &length), nullptr);
  EXPECT_EQ(length, 7u);
}

// The two lengths alone add up to 0xFFFFFFF0 and still fit; the 28 fixed bytes and 4 closing zeros
// push the sum past 32 bits.
TEST(RequestBody, SizeOverflowIsRefused) {
  const uint32_t lengths[] = {0x80000000u, 0x7FFFFFF0u};
  uint32_t total = 0;
  EXPECT_FALSE(RequestBodySize(28, lengths, 2, &total));
}

}  // namespace
