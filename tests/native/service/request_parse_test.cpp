// The reference service's request reading and names, natively: bodies the
// library builds, their fields written out, read back into what it put in;
// every body too short for its fields, or with an item past its end, is
// refused; each function's body limit; content names that could leave the
// folder are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "service/pipe/request_parse.h"
#include "service/http/url_encode.h"
#include "wire/body.h"
#include "wire/frame.h"
#include "wire/functions.h"
#include "wire/raw_body.h"

namespace {

using namespace zxservice;

// A body as the library builds it (NewRequestBody), as a vector.
std::vector<uint8_t> LibraryBody(std::vector<uint32_t> fields, std::vector<std::string> items) {
  // Each part only points into a string of items, so items must stay unchanged until
  // NewRequestBody has returned.
  std::vector<::RequestItem> parts;
  for (const std::string& s : items)
    parts.push_back(::RequestItem{s.data(), static_cast<uint32_t>(s.size())});
  uint32_t length = 0;
  // The block holds the fields, then the items end to end, then 4 zero bytes: three fields and
  // "http" make 12 + 4 + 4 = 20. The caller writes the lengths and offsets into fields itself.
  uint8_t* body = NewRequestBody(fields.data(), fields.size(), parts.data(), parts.size(), &length);
  std::vector<uint8_t> out(body, body + length);
  // The block belongs to the caller and is released with free, so it is copied into the vector
  // first.
  free(body);
  return out;
}

TEST(ServiceRequestParse, ReadsWhatTheLibrarySends) {
  wire::RequestOf<kFnSetUrlPath> path;
  // Kind 7, then the item's length 4 and its offset 0. Offsets count from the end of the fixed
  // fields, not from the start of the body.
  auto b1 = LibraryBody({7, 4, 0}, {"http"});
  ASSERT_TRUE(wire::ReadBody(b1.data(), static_cast<uint32_t>(b1.size()), &path));
  EXPECT_EQ(path.kind, 7u);
  EXPECT_EQ(ItemText(path.path), "http");

  wire::RequestOf<kFnGetDataFile> file;
  auto b2 = LibraryBody({5, 0}, {"a.txt"});
  ASSERT_TRUE(wire::ReadBody(b2.data(), static_cast<uint32_t>(b2.size()), &file));
  EXPECT_EQ(ItemText(file.name), "a.txt");

  wire::RequestOf<kFnConnectIo> io;
  // The fields are two lengths (3, 2), the word 41, the third length (4), then the three offsets.
  // The items lie joined as "onetwtext", so they start at 0, 3 and 5. Different lengths and texts
  // make a swapped pair of fields show up.
  auto b6 = LibraryBody({3, 2, 41, 4, 0, 3, 5}, {"one", "tw", "text"});
  ASSERT_TRUE(wire::ReadBody(b6.data(), static_cast<uint32_t>(b6.size()), &io));
  EXPECT_EQ(io.word, 41u);
  EXPECT_EQ(ItemText(io.data1), "one");
  EXPECT_EQ(ItemText(io.data2), "tw");
  EXPECT_EQ(ItemText(io.text), "text");

  wire::RequestOf<kFnStartDownload> start;
  auto b10 = LibraryBody({0x1234, 0x8001, 3, 0}, {"x.z"});
  ASSERT_TRUE(wire::ReadBody(b10.data(), static_cast<uint32_t>(b10.size()), &start));
  EXPECT_EQ(start.window, 0x1234u);
  EXPECT_EQ(start.message, 0x8001u);
  EXPECT_EQ(ItemText(start.url), "x.z");

  wire::RequestOf<kFnWaitDownload> wait;
  // An empty text still has its length and offset fields, both 0 here, and must be read as an item
  // of no bytes rather than refused.
  auto b11 = LibraryBody({0x1234, 0x8001, 9, 0, 0}, {""});
  ASSERT_TRUE(wire::ReadBody(b11.data(), static_cast<uint32_t>(b11.size()), &wait));
  EXPECT_EQ(wait.number, 9u);
  EXPECT_EQ(wait.text.length, 0u);

  // Written by hand: one 4-byte number, low byte first, with no items and no trailing zeros.
  const std::vector<uint8_t> b12 = {9, 0, 0, 0};
  wire::RequestOf<kFnCancelDownload> cancel;
  ASSERT_TRUE(wire::ReadBody(b12.data(), 4, &cancel));
  EXPECT_EQ(cancel.number, 9u);
}

// Each parser with a valid body of its function.
struct ParserCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* label;
  // Hides the request type, so the same two tests can run over every layout.
  std::function<bool(const uint8_t*, uint32_t)> parse;
  std::vector<uint8_t> body;
  // Size of the fields in front of the items. The value 4 also marks the body that has no trailing
  // zeros.
  uint32_t fixedSize;
  std::vector<uint32_t> itemFields;  // byte offsets of the length and offset fields
};

// The bounds tests change these bodies and rely on each one being valid and holding no spare bytes
// beyond the 4 trailing zeros. A new case needs its item fields listed in itemFields, or the tests
// for values past the body pass over them.
std::vector<ParserCase> Parsers() {
  return {
      {"SetUrlPath",
       [](const uint8_t* b, uint32_t n) {
         wire::RequestOf<kFnSetUrlPath> r;
         return wire::ReadBody(b, n, &r);
       },
       LibraryBody({1, 3, 0}, {"abc"}),
       12,
       {4, 8}},
      {"File",
       [](const uint8_t* b, uint32_t n) {
         wire::RequestOf<kFnGetDataFile> r;
         return wire::ReadBody(b, n, &r);
       },
       LibraryBody({3, 0}, {"abc"}),
       8,
       {0, 4}},
      {"ConnectIo",
       [](const uint8_t* b, uint32_t n) {
         // Seven fields make 28 bytes. The one at 8 is the plain word, where any value is valid,
         // so itemFields leaves it out.
         wire::RequestOf<kFnConnectIo> r;
         return wire::ReadBody(b, n, &r);
       },
       LibraryBody({1, 1, 0, 1, 0, 1, 2}, {"a", "b", "c"}),
       28,
       {0, 4, 12, 16, 20, 24}},
      {"StartDownload",
       [](const uint8_t* b, uint32_t n) {
         wire::RequestOf<kFnStartDownload> r;
         return wire::ReadBody(b, n, &r);
       },
       LibraryBody({1, 2, 3, 0}, {"abc"}),
       16,
       {8, 12}},
      {"WaitDownload",
       [](const uint8_t* b, uint32_t n) {
         wire::RequestOf<kFnWaitDownload> r;
         return wire::ReadBody(b, n, &r);
       },
       LibraryBody({1, 2, 3, 3, 0}, {"abc"}),
       20,
       {12, 16}},
      {"DownloadNumber",
       [](const uint8_t* b, uint32_t n) {
         // A single number and no items: itemFields is empty, so the test of offsets and lengths
         // has nothing to change here.
         wire::RequestOf<kFnCancelDownload> r;
         return wire::ReadBody(b, n, &r);
       },
       std::vector<uint8_t>{1, 0, 0, 0},
       4,
       {}},
  };
}

class ServiceRequestBounds : public ::testing::TestWithParam<ParserCase> {};

TEST_P(ServiceRequestBounds, RefusesEveryBodyShorterThanItsFieldsAndItems) {
  const ParserCase& c = GetParam();
  // The whole body parses; without the 4 trailing zero bytes it still does.
  EXPECT_TRUE(c.parse(c.body.data(), static_cast<uint32_t>(c.body.size())));
  // The smallest body that must still parse. For SetUrlPath the body is 12 + 3 + 4 = 19 bytes, so
  // 15 are needed and 0 to 14 must be refused. The body of fixed size 4 has no trailing zeros to
  // take off.
  const uint32_t needed = c.fixedSize == 4 ? 4 : static_cast<uint32_t>(c.body.size()) - 4;
  EXPECT_TRUE(c.parse(c.body.data(), needed));
  // Any shorter body, each in a block of its own size (ASan sees an overrun).
  for (uint32_t n = 0; n < needed; ++n) {
    std::vector<uint8_t> cut(c.body.begin(), c.body.begin() + n);
    // At 0 bytes the pointer is null, so the parser has to refuse by the length before it reads
    // anything.
    EXPECT_FALSE(c.parse(n == 0 ? nullptr : cut.data(), n)) << n << " bytes";
  }
}

TEST_P(ServiceRequestBounds, RefusesItemsWhoseOffsetOrLengthReachPastTheBody) {
  const ParserCase& c = GetParam();
  // Each length and offset field in turn set past the body: the sums must not wrap.
  for (const uint32_t at : c.itemFields) {
    // 0xFFFFFFFF as an offset plus a length of 3 wraps to 2 in 32 bits and would look as if it
    // fitted. 0x80000000 is negative if taken as signed. The body's own size is a near miss, too
    // large because items start only after the fields.
    for (const uint32_t past : {0xFFFFFFFFu, 0x80000000u, static_cast<uint32_t>(c.body.size())}) {
      // A fresh copy each time, so just one field is wrong and the refusal can be put down to it.
      std::vector<uint8_t> body = c.body;
      PutU32(body.data() + at, past);
      EXPECT_FALSE(c.parse(body.data(), static_cast<uint32_t>(body.size())))
          << "field at " << at << " = " << past;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceRequestBounds, ::testing::ValuesIn(Parsers()),
                         [](const ::testing::TestParamInfo<ParserCase>& p) {
                           return std::string(p.param.label);
                         });

struct NameCase {
  const char* name;
  bool allowed;
};
class ServiceContentName : public ::testing::TestWithParam<NameCase> {};
TEST_P(ServiceContentName, StaysInTheContentFolder) {
  EXPECT_EQ(ContentNameAllowed(GetParam().name), GetParam().allowed) << GetParam().name;
}
// Only a whole ".." component climbs, so "..a" is allowed. The rules apply to the decoded name as
// well: "%43ON" is refused because it decodes to CON. A percent sign without two hex digits stays
// as it is, so "100%.txt" passes. Device names count in any folder, in either case and with an
// extension, but "CONIN$x" is a different name.
INSTANTIATE_TEST_SUITE_P(Service, ServiceContentName,
                         ::testing::Values(NameCase{"a.txt", true}, NameCase{"sub\\b.ini", true},
                                           NameCase{"sub/b.ini", true}, NameCase{"..a", true},
                                           NameCase{"", false}, NameCase{"..\\x", false},
                                           NameCase{"a/../../x", false}, NameCase{"\\x", false},
                                           NameCase{"/x", false}, NameCase{"C:x", false},
                                           NameCase{"a.txt:stream", false}, NameCase{"a?b", false},
                                           NameCase{"a#b", false}, NameCase{"user@host", false},
                                           NameCase{"a\tb", false},
                                           // Devices, the library's and the console's.
                                           NameCase{"con.txt", false}, NameCase{"sub/NUL", false},
                                           NameCase{"CONIN$", false},
                                           NameCase{"sub\\conout$.log", false},
                                           NameCase{"CONIN$x", true},
                                           // Percent-decoded as an HTTP server would.
                                           NameCase{"%2e%2e/%2e%2e/private.txt", false},
                                           NameCase{"a/%2E%2e%5Cx", false},
                                           NameCase{"%2fetc", false}, NameCase{"%3A", false},
                                           NameCase{"%00", false}, NameCase{"%43ON", false},
                                           NameCase{"a%20b.txt", true},
                                           NameCase{"100%.txt", true}, NameCase{"%zz", true}));

struct DecodeCase {
  const char* text;
  const char* decoded;
};
class ServicePercentDecoded : public ::testing::TestWithParam<DecodeCase> {};
TEST_P(ServicePercentDecoded, ReplacesEachEscapeByItsByte) {
  EXPECT_EQ(PercentDecoded(GetParam().text), GetParam().decoded);
}
// Decoding runs once and does not look at its own output: "%252e" gives "%2e", not a dot. Hex
// digits may be in either case, and an incomplete or invalid escape is kept as text, as with the
// last sign of "%41%".
INSTANTIATE_TEST_SUITE_P(Service, ServicePercentDecoded,
                         ::testing::Values(DecodeCase{"a%20b", "a b"}, DecodeCase{"%2e%2E", ".."},
                                           DecodeCase{"%", "%"}, DecodeCase{"%4", "%4"},
                                           DecodeCase{"%g1", "%g1"}, DecodeCase{"%41%", "A%"},
                                           DecodeCase{"%252e", "%2e"}, DecodeCase{"", ""}));

TEST(ServiceRequestLimits, EachFunctionTakesItsFieldsAndItsLongestItem) {
  // The 12 bytes of fields, the longest URL and the 4 zero bytes the library puts at the end.
  EXPECT_EQ(RequestBodyLimit(1), 12 + kMaxUrlLength + 4);
  EXPECT_EQ(RequestBodyLimit(2), 8 + kMaxUrlLength + 4);
  EXPECT_EQ(RequestBodyLimit(3), 8 + kMaxUrlLength + 4);
  // This request carries three items, so its limit is not derived from one URL.
  EXPECT_EQ(RequestBodyLimit(6), kMaxRequestBody);
  EXPECT_EQ(RequestBodyLimit(10), 16 + kMaxUrlLength + 4);
  EXPECT_EQ(RequestBodyLimit(11), 20 + kMaxUrlLength + 4);
  // Functions without items and unknown numbers, 0 and negative ones included, share the small
  // limit, so a function number nobody handles cannot claim a large body.
  for (const int32_t f : {8, 9, 12, 13, 14, 0, 77, -1}) EXPECT_EQ(RequestBodyLimit(f), kMaxFixedBody);
  // What the library sends at the limit parses; one more byte of item does not fit.
  const std::string url(kMaxUrlLength, 'u');
  const auto b10 = LibraryBody({1, 2, kMaxUrlLength, 0}, {url});
  // Equal, not just within the limit: a limit one byte lower would turn away the longest URL the
  // library may send.
  EXPECT_EQ(b10.size(), RequestBodyLimit(10));
  wire::RequestOf<kFnStartDownload> start;
  EXPECT_TRUE(wire::ReadBody(b10.data(), static_cast<uint32_t>(b10.size()), &start));
  EXPECT_GT(LibraryBody({1, 2, kMaxUrlLength + 1, 0}, {url + "u"}).size(), RequestBodyLimit(10));
}

TEST(ServiceContentName, RefusesAnEmbeddedNul) {
  // The count of 6 is needed: without it the string would end at the NUL and the test would see
  // only "a".
  EXPECT_FALSE(ContentNameAllowed(std::string("a\0../x", 6)));
}

}  // namespace
