// The reply of every function read by the table: where each field and item
// is read from, and the shortest body each accepts.
#include "wire/body.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a reply body: each field as four bytes, lowest byte first, then the tail as raw bytes.
// 0x51 becomes 51 00 00 00.
Bytes Body(std::initializer_list<uint32_t> fields, const std::string& tail = "") {
  Bytes body;
  for (uint32_t f : fields) {
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(f >> (8 * i)));
  }
  body.insert(body.end(), tail.begin(), tail.end());
  return body;
}

// An item as "[bytes]", checked to lie inside the body.
std::string Item(const Bytes& body, const wire::Item& item) {
  // Tested before the pointer is looked at, because an empty item need not point into the body.
  if (item.length == 0) return "[]";
  if (item.bytes < body.data() || item.bytes + item.length > body.data() + body.size()) {
    return "[outside]";
  }
  return "[" + std::string(reinterpret_cast<const char*>(item.bytes), item.length) + "]";
}

// Names the reply layout to decode, so that one case table can cover decoders whose record types
// differ.
enum class Fn { Result, Image, ConnectIo, StartDownload, WaitDownload, FileName };

// What the decoder of `fn` makes of `body`: "short", or its record.
std::string Decode(Fn fn, const Bytes& body) {
  // An empty body is passed as null with length 0, so that case also checks that the decoder does
  // not read through null.
  const uint8_t* data = body.empty() ? nullptr : body.data();
  const auto length = static_cast<uint32_t>(body.size());
  // Has to hold only the labels and hex numbers; item bytes are appended as strings and so cannot
  // be cut by its size.
  char text[160];
  switch (fn) {
    case Fn::Result: {
      wire::ReplyOf<kFnConnect> r;
      if (!wire::ReadBody(data, length, &r)) return "short";
      snprintf(text, sizeof(text), "result=%X", r.result);
      return text;
    }
    case Fn::Image: {
      wire::ReplyOf<kFnGetDataFile> r;
      // On failure the record is not looked at, since its fields may not have been filled.
      if (!wire::ReadBody(data, length, &r)) return "short";
      snprintf(text, sizeof(text), "result=%X image=", r.result);
      return text + Item(body, r.image);
    }
    case Fn::ConnectIo: {
      wire::ReplyOf<kFnConnectIo> r;
      if (!wire::ReadBody(data, length, &r)) return "short";
      snprintf(text, sizeof(text), "result=%X word=%X data=", r.result, r.word);
      // The items are printed in record order, which need not be their order in the body.
      return text + Item(body, r.data1) + Item(body, r.data2);
    }
    case Fn::StartDownload: {
      wire::ReplyOf<kFnStartDownload> r;
      if (!wire::ReadBody(data, length, &r)) return "short";
      snprintf(text, sizeof(text), "accepted=%X mode=%X number=%X text=", r.accepted, r.mode,
               r.number);
      return text + Item(body, r.text);
    }
    case Fn::WaitDownload: {
      wire::ReplyOf<kFnWaitDownload> r;
      if (!wire::ReadBody(data, length, &r)) return "short";
      snprintf(text, sizeof(text), "status=%X value=%X", r.status, r.value);
      return text;
    }
    case Fn::FileName: {
      wire::ReplyOf<kFnGetDownloadFileName> r;
      if (!wire::ReadBody(data, length, &r)) return "short";
      snprintf(text, sizeof(text), "found=%X name=", r.found);
      // Item runs even when found is 0, so the record must then hold an empty name.
      return text + Item(body, r.name);
    }
  }
  return "?";
}

struct DecodeCase {
  const char* name;
  Fn fn;
  // Either raw bytes or the result of Body: {1, 2, 3} is three bytes, while Body({1, 0}) is eight.
  Bytes body;
  std::string expected;
};

class ReplyLayoutTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ReplyLayoutTest, Decodes) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(Decode(c.fn, c.body), c.expected);
}

// Far larger than any body here, so a decoder that took it for a length or an offset would answer
// "short".
constexpr uint32_t kX = 0xDEADBEEF;  // a field the decoder does not read

// Offsets count from the end of the fixed fields. For the image {0x51, 3, 2} with "..abc.", 3 is
// the length and 2 the offset, giving "abc". In the wrapping case 0xFFFFFFFC + 8 is 4 in 32 bits,
// which would seem to fit the 8-byte tail, so the bounds check must not wrap. For ConnectIo,
// lengths 2 and 3 with offsets 4 and 0 into "xyz.ab" give "ab" and "xyz".
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyLayoutTest,
    ::testing::Values(
        DecodeCase{"ResultEmpty", Fn::Result, {}, "short"},
        DecodeCase{"ResultThreeBytes", Fn::Result, {1, 2, 3}, "short"},
        DecodeCase{"ResultFurtherBytesIgnored", Fn::Result, Body({0x51, 7}), "result=51"},
        DecodeCase{"ImageWithoutItsOffset", Fn::Image, Body({1, 0}), "short"},
        DecodeCase{"ImageAtItsOffset", Fn::Image, Body({0x51, 3, 2}, "..abc."), "result=51 image=[abc]"},
        DecodeCase{"ImageEmptyWhateverItsOffset", Fn::Image, Body({0x51, 0, 0xFFFFFFFF}),
                   "result=51 image=[]"},
        DecodeCase{"ImageToTheLastByte", Fn::Image, Body({0, 3, 0}, "abc"), "result=0 image=[abc]"},
        DecodeCase{"ImageOneBytePastTheEnd", Fn::Image, Body({0, 4, 0}, "abc"), "short"},
        DecodeCase{"ImageOffsetWrapsAround", Fn::Image, Body({0, 8, 0xFFFFFFFC}, "12345678"), "short"},
        DecodeCase{"ConnectIoWithoutItsLastField", Fn::ConnectIo, Body({0, 0, 0, 0, 0, 0, 0}), "short"},
        DecodeCase{"ConnectIoNoItems", Fn::ConnectIo, Body({2, 0, 0, 0x77, kX, 0, 0, kX}),
                   "result=2 word=77 data=[][]"},
        // Unlike an empty image, an empty item must still sit inside the body.
        DecodeCase{"ConnectIoEmptyItemPastTheEnd", Fn::ConnectIo, Body({2, 0, 0, 0x77, kX, 0, 1, kX}),
                   "short"},
        DecodeCase{"ConnectIoItemsAtTheirOffsets", Fn::ConnectIo,
                   Body({0x55, 2, 3, 9, kX, 4, 0, kX}, "xyz.ab"), "result=55 word=9 data=[ab][xyz]"},
        DecodeCase{"ConnectIoSecondItemPastTheEnd", Fn::ConnectIo,
                   Body({0, 2, 5, 1, kX, 0, 2, kX}, "ABCDEF"), "short"},
        DecodeCase{"StartWithoutItsTextOffset", Fn::StartDownload, Body({1, 1, 7, 0}), "short"},
        DecodeCase{"StartWithText", Fn::StartDownload, Body({1, 1, 7, 2, 1}, "-ok"),
                   "accepted=1 mode=1 number=7 text=[ok]"},
        DecodeCase{"StartTextPastTheEnd", Fn::StartDownload, Body({1, 1, 7, 3, 1}, "-ok"), "short"},
        // The text is checked even when the download was refused.
        DecodeCase{"StartRefusedTextPastTheEnd", Fn::StartDownload, Body({0, 0, 0, 9, 0}), "short"},
        DecodeCase{"WaitWithoutItsValue", Fn::WaitDownload, Body({1}), "short"},
        DecodeCase{"Wait", Fn::WaitDownload, Body({1, 0xFFFFFFFF}), "status=1 value=FFFFFFFF"},
        DecodeCase{"FileNameNotFoundNeedsOnlyTheFlag", Fn::FileName, Body({0}), "found=0 name=[]"},
        DecodeCase{"FileNameFoundWithoutItsFields", Fn::FileName, Body({1, 5}), "short"},
        DecodeCase{"FileName", Fn::FileName, Body({1, 5, 0}, "a.bin"), "found=1 name=[a.bin]"},
        DecodeCase{"FileNamePastTheEnd", Fn::FileName, Body({1, 5, 1}, "a.bin"), "short"}),
    [](const ::testing::TestParamInfo<DecodeCase>& p) { return std::string(p.param.name); });

}  // namespace
