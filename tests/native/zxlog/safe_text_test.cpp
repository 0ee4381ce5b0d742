// The one rule for text from a log on its way out: control characters (C0,
// DEL, C1 in UTF-8 or standing alone) written out, everything else kept.
#include "zxlog/safe_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
};

class SafeTextTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(SafeTextTest, WritesOutControlsKeepsTheRest) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(zxlog::SafeText(c.in), c.out);
  // What is safe stays as it is.
  EXPECT_EQ(zxlog::SafeText(c.out), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafeTextTest,
    ::testing::Values(
        EscapeCase{"Plain", "\\\\.\\pipe\\VELDA <x> \"q\"", "\\\\.\\pipe\\VELDA <x> \"q\""},
        EscapeCase{"EscapeSequences", "a\x1b]0;title\x07\x1b[2Jb", "a\\x1B]0;title\\x07\\x1B[2Jb"},
        EscapeCase{"LineBreaksAndTab", "\t\r\n", "\\t\\r\\n"},
        EscapeCase{"NulAndDel", std::string("\0\x7f", 2), "\\x00\\x7F"},
        EscapeCase{"C1InUtf8", "\xc2\x9b" "31m\xc2\x85", "\\u009B31m\\u0085"},
        EscapeCase{"C1Alone", "\x9b" "31m\x80", "\\x9B31m\\x80"},
        EscapeCase{"Utf8Kept", "caf\xc3\xa9 \xe2\x82\xac \xe2\x9c\x9b \xf0\x9f\x93\x84",
                   "caf\xc3\xa9 \xe2\x82\xac \xe2\x9c\x9b \xf0\x9f\x93\x84"},
        EscapeCase{"CodePageTextKept", "M\xdcLLER-PC", "M\xdcLLER-PC"},
        EscapeCase{"LeadByteThenEscape", "\xc2\x1b", "\xc2\\x1B"},
        EscapeCase{"OverlongC1", "\xc0\x9b", "\xc0\\x9B"},
        EscapeCase{"Surrogate", "\xed\xa0\x80", "\xed\xa0\\x80"},
        EscapeCase{"CutCharacter", "\xe2\x82", "\xe2\\x82"}),
    [](const ::testing::TestParamInfo<EscapeCase>& p) { return std::string(p.param.name); });

TEST(SafeJson, ValidJsonWithNoControlByteAndTheTextIntact) {
  const std::string text = "x\x1b[2J\x7f\xc2\x85\xe2\x82\xac";
  const std::string line = zxlog::SafeJson(nlohmann::ordered_json{{"computer", text}});
  EXPECT_EQ(line, "{\"computer\":\"x\\u001b[2J\\u007f\\u0085\xe2\x82\xac\"}");
  EXPECT_EQ(nlohmann::json::parse(line).at("computer"), text);
  // Bytes of no UTF-8 character come out as U+FFFD.
  EXPECT_EQ(zxlog::SafeJson(nlohmann::ordered_json{{"c", "a\x9b\xff"}}),
            "{\"c\":\"a\xef\xbf\xbd\xef\xbf\xbd\"}");
}

}  // namespace
