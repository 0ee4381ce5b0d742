// The reference service's replies, read back the way the library reads them
// (ReplyReader, items through their offsets), and the faulty forms its fault
// modes send.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <string>

#include "service/pipe/reply_build.h"
#include "wire/frame.h"
#include "wire/functions.h"

namespace {

using namespace zxservice;

// The reply body, checked against its header; `f` must outlive the reader.
ReplyReader Body(const Frame& f, uint32_t fixedSize) {
  EXPECT_GE(f.size(), kFrameHeaderSize);
  const FrameHeader h = DecodeFrameHeader(f.data());
  // The length in the header counts only the bytes behind the header, so it must match the frame's
  // size less kFrameHeaderSize.
  EXPECT_EQ(h.length, f.size() - kFrameHeaderSize);
  // fixedSize is the size of the fields in front of the items: three 4-byte fields make 12.
  return ReplyReader{f.data() + kFrameHeaderSize, h.length, fixedSize};
}

uint32_t Field(const ReplyReader& r, uint32_t at) {
  // No reply here expects this value, so a failed read also fails the caller's comparison instead
  // of passing as 0.
  uint32_t v = 0xDEADBEEF;
  EXPECT_TRUE(ReadReplyField(r, at, &v)) << at;
  return v;
}

// Takes the item's length and offset from the fields at those byte positions, then asks
// ReadReplyItem for its bytes. A refusal comes back as marker text, so the caller's comparison
// fails and shows why.
std::string Item(const ReplyReader& r, uint32_t lengthAt, uint32_t offsetAt) {
  const uint8_t* bytes = nullptr;
  const uint32_t length = Field(r, lengthAt);
  if (!ReadReplyItem(r, Field(r, offsetAt), length, &bytes)) return "<past the body>";
  // An empty item returns before bytes is used, so the result does not depend on that pointer.
  return length == 0 ? std::string() : std::string(reinterpret_cast<const char*>(bytes), length);
}

TEST(ServiceReplies, CarryTheLayoutsTheLibraryReads) {
  const Frame file = FileReply(kFnGetDataFile, 0, "image bytes");
  EXPECT_EQ(DecodeFrameHeader(file.data()).function, kFnGetDataFile);
  const ReplyReader f = Body(file, 12);
  EXPECT_EQ(Field(f, 0), 0u);
  EXPECT_EQ(Item(f, 4, 8), "image bytes");

  const Frame ioFrame = ConnectIoReply(0, 42, "first", "second");
  // Eight 4-byte fields: the lengths at 4 and 8 pair with the offsets at 20 and 24, with the
  // number 42 between them at 12.
  const ReplyReader io = Body(ioFrame, 32);
  EXPECT_EQ(Field(io, 12), 42u);
  EXPECT_EQ(Item(io, 4, 20), "first");
  EXPECT_EQ(Item(io, 8, 24), "second");

  const Frame startFrame = StartDownloadReply(1, 1, 7, "http://h/x");
  const ReplyReader start = Body(startFrame, 20);
  EXPECT_EQ(Field(start, 0), 1u);
  EXPECT_EQ(Field(start, 4), 1u);
  EXPECT_EQ(Field(start, 8), 7u);
  EXPECT_EQ(Item(start, 12, 16), "http://h/x");

  const Frame waitFrame = WaitReply(1, 6);
  const ReplyReader wait = Body(waitFrame, 8);
  EXPECT_EQ(Field(wait, 0), 1u);
  EXPECT_EQ(Field(wait, 4), 6u);

  const Frame nameFrame = FileNameReply(1, "C:\\d\\f.bin");
  const ReplyReader name = Body(nameFrame, 12);
  EXPECT_EQ(Item(name, 4, 8), "C:\\d\\f.bin");

  // Refusals still carry valid lengths and offsets (0, no item).
  const Frame refusedFrame = FileReply(kFnGetEtcFile, 2, "");
  const ReplyReader refused = Body(refusedFrame, 12);
  EXPECT_EQ(refused.length, 12u);
  // This must be the empty string and not the marker: length 0 at offset 0 has to be accepted even
  // though the body ends there.
  EXPECT_EQ(Item(refused, 4, 8), "");
}

TEST(ServiceReplies, ShortenedIsOneByteShortOfItsFieldsAndSaysSo) {
  const Frame replies[] = {
      ResultReply(1, 0),    FileReply(2, 0, "xyz"),           ConnectIoReply(0, 1, "a", "b"),
      ResultReply(8, 1),    StartDownloadReply(1, 1, 3, "u"), WaitReply(1, 0),
      FileNameReply(1, "n")};
  for (const Frame& whole : replies) {
    const int32_t f = DecodeFrameHeader(whole.data()).function;
    const Frame cut = ShortenedReply(whole);
    // With 12 bytes of fields the cut body has 11 and announces 11, so header and size still agree
    // and only the fields are incomplete.
    EXPECT_EQ(DecodeFrameHeader(cut.data()).length, ReplyFixedSize(f) - 1) << f;
    EXPECT_EQ(cut.size(), kFrameHeaderSize + ReplyFixedSize(f) - 1) << f;
    // Only the bodies are compared, because the two headers differ in their length.
    EXPECT_TRUE(
        std::equal(cut.begin() + kFrameHeaderSize, cut.end(), whole.begin() + kFrameHeaderSize))
        << f;
  }
}

// Each function's refusal, as the bytes of its reply body.
struct RefusalCase {
  int32_t function;
  Refusal why;
  // The 4-byte fields in wire order, item lengths and offsets included.
  std::vector<uint32_t> fields;
  const char* text;  // the function-10 reason after the fields, or null
};
class ServiceRefusals : public ::testing::TestWithParam<RefusalCase> {};
// Builds the expected frame by hand and compares it whole, so a wrong field, a missing one or a
// stray trailing byte all fail.
TEST_P(ServiceRefusals, KeepTheFunctionsLayout) {
  const RefusalCase& c = GetParam();
  const Frame f = RefusalReply(c.function, c.why);
  EXPECT_EQ(DecodeFrameHeader(f.data()).function, c.function);
  // Leaves room for the header, which is filled in last, once the body's size is known.
  Frame expected(kFrameHeaderSize);
  for (const uint32_t v : c.fields) {
    uint8_t b[4];
    PutU32(b, v);
    expected.insert(expected.end(), b, b + 4);
  }
  // The text goes in without its closing NUL, matching the length field: 26 for "URL longer than
  // 8192 bytes".
  if (c.text != nullptr) expected.insert(expected.end(), c.text, c.text + strlen(c.text));
  EncodeFrameHeader(FrameHeader{c.function, static_cast<uint32_t>(expected.size() - 8)},
                    expected.data());
  EXPECT_EQ(f, expected);
  // A refusal must still hold all its function's fields, or it would look like the shortened form
  // above.
  EXPECT_EQ(DecodeFrameHeader(f.data()).length >= ReplyFixedSize(c.function), true);
}
constexpr Refusal kLong = Refusal::TooLong;
constexpr Refusal kBusy = Refusal::OverBudget;
// The first field often tells the reasons apart, as 1 and 9 do for function 1. Function 10 instead
// gives a text, with its length in the fourth field and offset 0 in the fifth, since offsets count
// from the end of the fields. 77 stands for an unknown function and gets a single field.
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceRefusals,
    ::testing::Values(RefusalCase{1, kLong, {1}, nullptr}, RefusalCase{1, kBusy, {9}, nullptr},
                      RefusalCase{2, kLong, {1, 0, 0}, nullptr},
                      RefusalCase{3, kBusy, {9, 0, 0}, nullptr},
                      RefusalCase{6, kBusy, {9, 0, 0, 0, 0, 0, 0, 0}, nullptr},
                      RefusalCase{8, kLong, {0}, nullptr}, RefusalCase{9, kBusy, {9}, nullptr},
                      RefusalCase{10, kLong, {0, 0, 0, 26, 0}, "URL longer than 8192 bytes"},
                      RefusalCase{10, kBusy, {0, 0, 0, 35, 0}, "the service is at its memory budget"},
                      RefusalCase{11, kLong, {3, 0}, nullptr}, RefusalCase{11, kBusy, {4, 0}, nullptr},
                      RefusalCase{12, kBusy, {0}, nullptr}, RefusalCase{13, kLong, {0}, nullptr},
                      RefusalCase{14, kBusy, {0, 0, 0}, nullptr},
                      RefusalCase{77, kLong, {8}, nullptr}));

TEST(ServiceReplies, OverlongAnnouncesMoreThanItCarries) {
  const Frame whole = FileReply(kFnGetDataFile, 0, "abc");
  const Frame longer = OverlongReply(whole, 16);
  // Only the announced length grows, by 16. The bytes carried stay the same, so a reader that
  // trusts the header waits for 16 that do not come.
  EXPECT_EQ(DecodeFrameHeader(longer.data()).length, whole.size() - kFrameHeaderSize + 16);
  EXPECT_EQ(Frame(longer.begin() + kFrameHeaderSize, longer.end()),
            Frame(whole.begin() + kFrameHeaderSize, whole.end()));
}

}  // namespace
