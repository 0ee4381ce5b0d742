#include "lifecycle/setup_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Lead bytes of the Japanese double-byte code page (932).
bool IsLeadByte932(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool NoLeadBytes(unsigned char) { return false; }

// Runs FinishSetupPath on `raw` as the registry would store it (`stored`
// bytes, terminator included unless the test says otherwise).
std::string Finish(const std::string& raw, size_t capacity, size_t stored,
                   LeadByteTest test, size_t* result) {
  std::vector<char> buffer(capacity, '#');
  memcpy(buffer.data(), raw.data(), std::min(raw.size(), capacity));
  *result = FinishSetupPath(buffer.data(), capacity, stored, test);
  return *result ? std::string(buffer.data()) : std::string();
}

struct Case {
  const char* name;
  std::string raw;  // bytes as stored, terminator included where present
  LeadByteTest test;
  std::string expected;  // empty: unusable
};

class FinishSetupPathTest : public ::testing::TestWithParam<Case> {};

TEST_P(FinishSetupPathTest, Works) {
  const Case& c = GetParam();
  size_t result = 0;
  const std::string got = Finish(c.raw, kSetupPathSize, c.raw.size(), c.test, &result);
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(result, c.expected.empty() ? 0u : c.expected.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FinishSetupPathTest,
    ::testing::Values(
        Case{"AppendsSeparator", std::string("C:\\App\0", 7), NoLeadBytes, "C:\\App\\"},
        Case{"KeepsSeparator", std::string("C:\\App\\\0", 8), NoLeadBytes, "C:\\App\\"},
        Case{"NoTerminatorStored", std::string("C:\\App"), NoLeadBytes, "C:\\App\\"},
        Case{"EmptyIsAbsent", std::string("\0", 1), NoLeadBytes, ""},
        // 0x95 0x5C is one character in code page 932; its second byte is no separator.
        Case{"DoubleByteEndingIn5C", std::string("C:\\\x95\x5C\0", 6), IsLeadByte932,
             "C:\\\x95\x5C\\"},
        // 0x81 0x81 is one character, then a real separator: nothing to append,
        // although the byte before the "\" has a lead byte's value.
        Case{"TrailByteWithLeadValue", std::string("C:\\\x81\x81\\\0", 7), IsLeadByte932,
             "C:\\\x81\x81\\"},
        Case{"SingleBackslash", std::string("\\\0", 2), IsLeadByte932, "\\"}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(FinishSetupPath, ValueFillingTheBufferIsAbsent) {
  size_t result = 1;
  // 2,047 characters and terminator: no room for the separator.
  std::string full(kSetupPathSize - 1, 'a');
  full.push_back('\0');
  Finish(full, kSetupPathSize, full.size(), NoLeadBytes, &result);
  EXPECT_EQ(result, 0u);
  // 2,046 characters: separator and terminator just fit.
  std::string fits(kSetupPathSize - 2, 'a');
  fits.push_back('\0');
  EXPECT_EQ(Finish(fits, kSetupPathSize, fits.size(), NoLeadBytes, &result),
            std::string(kSetupPathSize - 2, 'a') + "\\");
  EXPECT_EQ(result, kSetupPathSize);
  // Already ending in a separator, the whole buffer can be used.
  std::string withSep(kSetupPathSize - 2, 'a');
  withSep += "\\";
  withSep.push_back('\0');
  Finish(withSep, kSetupPathSize, withSep.size(), NoLeadBytes, &result);
  EXPECT_EQ(result, kSetupPathSize);
}

}  // namespace
