// Bodies written by the table: the bytes of every request the library sends,
// and of replies as a service writes them, each written out by hand; and
// what is read back from them.
#include "wire/body.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>

namespace {

// Each field goes out low byte first, so 0x401 becomes 01 04 00 00; the cast keeps the low 8 bits
// of every shift.
std::string Le32s(std::initializer_list<uint32_t> fields) {
  std::string bytes;
  for (uint32_t f : fields) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(f >> (8 * i)));
  }
  return bytes;
}

// Expected after the requests that have item fields, even when the items are empty; a request of
// numbers alone ends without it. Built by count, since a literal of zero bytes would convert to an
// empty string.
const std::string kTrailer(4, '\0');

// The length leaves out the terminator. Callers pass string literals, so the bytes outlive the
// body that refers to them.
wire::Item ItemOf(const char* text) {
  return wire::TextItem(text, static_cast<uint32_t>(std::char_traits<char>::length(text)));
}

// Sizes the body first, then fills a string of exactly that size. The '?' filling makes a byte
// that FillBody skips show up, where a zero could pass for a field or the trailer. For an empty
// body &bytes[0] is still a valid pointer, to the string's terminator.
template <typename Body>
std::string Written(const Body& body) {
  uint32_t size = 0;
  if (!wire::BodySize(body, &size)) return "<too large>";
  std::string bytes(size, '?');
  wire::FillBody(body, reinterpret_cast<uint8_t*>(&bytes[0]));
  return bytes;
}

// The body is built inside a function because every request and reply has its own type; returning
// the bytes lets them share one table.
struct WriteCase {
  const char* name;
  std::function<std::string()> write;
  std::string expected;
};

class WriteBodyTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteBodyTest, FieldsThenItemsBackToBack) {
  EXPECT_EQ(GetParam().write(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, WriteBodyTest,
    ::testing::Values(
        WriteCase{"UrlPath",
                  [] {
                    wire::RequestOf<kFnSetUrlPath> b;
                    b.kind = 7;
                    // Only the item is set: its length 3 and offset 0 in the expected fields are
                    // worked out by the writer. Offsets count from the end of the fields.
                    b.path = ItemOf("a/b");
                    return Written(b);
                  },
                  Le32s({7, 3, 0}) + "a/b" + kTrailer},
        WriteCase{"File",
                  [] {
                    wire::RequestOf<kFnGetEtcFile> b;
                    b.name = ItemOf("x.bin");
                    return Written(b);
                  },
                  Le32s({5, 0}) + "x.bin" + kTrailer},
        WriteCase{"ConnectIo",
                  [] {
                    wire::RequestOf<kFnConnectIo> b;
                    b.data1 = ItemOf("A");
                    b.data2 = ItemOf("BC");
                    b.word = 9;
                    // Items lie in the order data1, data2, text, so the offsets are 0, 0+1=1 and
                    // 1+2=3. The fields hold word and the text's length between the data lengths
                    // and the offsets.
                    b.text = ItemOf("t");
                    return Written(b);
                  },
                  Le32s({1, 2, 9, 1, 0, 1, 3}) + "ABCt" + kTrailer},
        WriteCase{"ConnectIoNothingToSend",
                  [] {
                    wire::RequestOf<kFnConnectIo> b;
                    // Items left unset are written with length 0 and offset 0, and the trailer
                    // still follows.
                    b.word = 0x5A;
                    return Written(b);
                  },
                  Le32s({0, 0, 0x5A, 0, 0, 0, 0}) + kTrailer},
        WriteCase{"Start",
                  [] {
                    wire::RequestOf<kFnStartDownload> b;
                    b.window = 0x1234;
                    b.message = 0x401;
                    b.url = ItemOf("u1");
                    return Written(b);
                  },
                  Le32s({0x1234, 0x401, 2, 0}) + "u1" + kTrailer},
        WriteCase{"WaitWithoutText",
                  [] {
                    wire::RequestOf<kFnWaitDownload> b;
                    b.window = 0x1234;
                    b.message = 0x401;
                    b.number = 42;
                    return Written(b);
                  },
                  Le32s({0x1234, 0x401, 42, 0, 0}) + kTrailer},
        WriteCase{"Number",
                  [] {
                    wire::RequestOf<kFnCancelDownload> b;
                    b.number = 42;
                    return Written(b);
                  },
                  Le32s({42})},
        WriteCase{"Empty", [] { return Written(wire::RequestOf<kFnConnect>()); }, ""},
        // Replies carry no trailer; unread fields are written 0.
        WriteCase{"ConnectIoReply",
                  [] {
                    wire::ReplyOf<kFnConnectIo> b;
                    b.result = 2;
                    b.word = 0x77;
                    // A value that would stand out in the bytes: the expected block has 0 there,
                    // so the writer must not copy what the member holds.
                    b.unread16 = 0xDEADBEEF;
                    b.data1 = ItemOf("ab");
                    b.data2 = ItemOf("xyz");
                    return Written(b);
                  },
                  Le32s({2, 2, 3, 0x77, 0, 0, 2, 0}) + "abxyz"},
        WriteCase{"ImageReply",
                  [] {
                    wire::ReplyOf<kFnGetDataFile> b;
                    b.result = 3;
                    b.image = ItemOf("hi");
                    return Written(b);
                  },
                  Le32s({3, 2, 0}) + "hi"},
        WriteCase{"StartReply",
                  [] {
                    wire::ReplyOf<kFnStartDownload> b;
                    b.accepted = 1;
                    b.mode = 1;
                    b.number = 5;
                    b.text = ItemOf("tx");
                    return Written(b);
                  },
                  Le32s({1, 1, 5, 2, 0}) + "tx"},
        WriteCase{"FileNameReply",
                  [] {
                    wire::ReplyOf<kFnGetDownloadFileName> b;
                    b.found = 1;
                    b.name = ItemOf("f.z");
                    return Written(b);
                  },
                  Le32s({1, 3, 0}) + "f.z"},
        WriteCase{"WaitReply",
                  [] {
                    wire::ReplyOf<kFnWaitDownload> b;
                    b.status = 1;
                    b.value = 7;
                    return Written(b);
                  },
                  Le32s({1, 7})}),
    [](const ::testing::TestParamInfo<WriteCase>& p) { return std::string(p.param.name); });

TEST(WriteBody, ReadBackAsWritten) {
  wire::RequestOf<kFnConnectIo> sent;
  sent.data1 = ItemOf("A");
  sent.data2 = ItemOf("BC");
  sent.word = 9;
  sent.text = ItemOf("t");
  const std::string bytes = Written(sent);
  // Reads into a fresh body, so that nothing checked below can be left over from the one sent.
  wire::RequestOf<kFnConnectIo> read;
  ASSERT_TRUE(wire::ReadBody(reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<uint32_t>(bytes.size()), &read));
  EXPECT_EQ(read.word, 9u);
  // Items have no terminator in the block, as "t" follows "BC" directly, so the string must be
  // made with the length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.data2.bytes), read.data2.length), "BC");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.text.bytes), read.text.length), "t");
  // The offset was not set on the sent body; 3 is what the writer computed from the lengths 1 and
  // 2.
  EXPECT_EQ(read.textOffset, 3u);
}

TEST(WriteBody, NewBodyIsTheWrittenBlock) {
  wire::RequestOf<kFnGetDataFile> b;
  b.name = ItemOf("ok");
  uint32_t length = 0;
  uint8_t* body = wire::NewBody(b, &length);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body), length), Le32s({2, 0}) + "ok" + kTrailer);
  // The block belongs to the caller and is released with free, not delete.
  free(body);
}

TEST(WriteBody, PastThirtyTwoBitsOrNoBytesIsNoBlock) {
  wire::RequestOf<kFnConnectIo> huge;
  // 0xFFFFFFF0 + 0x20 is 0x100000010, which would wrap to 0x10 in 32 bits and look like a small
  // body. The null pointers also require the refusal to come before any item byte is read.
  huge.data1 = wire::Item{nullptr, 0xFFFFFFF0u};
  huge.data2 = wire::Item{nullptr, 0x20u};
  // A marker value: the last check shows that a NewBody that returns null leaves the length as it
  // was.
  uint32_t length = 7;
  uint32_t size = 0;
  EXPECT_FALSE(wire::BodySize(huge, &size));
  EXPECT_EQ(wire::NewBody(huge, &length), nullptr);
  // A request without any bytes also gives null, so null alone does not tell "too large" from
  // "nothing to send"; BodySize does.
  EXPECT_EQ(wire::NewBody(wire::RequestOf<kFnFinal>(), &length), nullptr);
  EXPECT_EQ(length, 7u);
}

}  // namespace
