/*
 * Checks what is read out of a host block: eight hex digits parsed into a handle, the pipe name
 * built from an id and a suffix, and the length of the log root. The block's text fields may lack
 * a terminator, so the tests cover full arrays as well as suffixes that would not be one plain
 * path component.
 */
#include "wire/host_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(HandleDigits, ParsesEightHexDigitsEitherCase) {
  EXPECT_EQ(ParseHandleDigits("0000abcf"), 0xABCFu);
  EXPECT_EQ(ParseHandleDigits("0000ABCF"), 0xABCFu);
  EXPECT_EQ(ParseHandleDigits("FFFFFFFF"), 0xFFFFFFFFu);
  EXPECT_EQ(ParseHandleDigits("00000000"), 0u);
}

// A bad character takes up its four bits as zero and parsing goes on: "12 4-6z8" gives 0x12040608.
TEST(HandleDigits, NonDigitCountsAsZeroButStillShifts) {
  EXPECT_EQ(ParseHandleDigits("0000G001"), 0x00000001u);
  EXPECT_EQ(ParseHandleDigits("G0000001"), 0x00000001u);
  EXPECT_EQ(ParseHandleDigits("1G000000"), 0x10000000u);
  EXPECT_EQ(ParseHandleDigits("12 4-6z8"), 0x12040608u);
}

// suffixBytes includes the terminator when one is wanted and must not exceed the size of
// pipeSuffix. The rest of the block stays zero.
ZendarixHostBlock BlockWith(uint32_t pipeId, const char* suffix, size_t suffixBytes) {
  ZendarixHostBlock block;
  memset(&block, 0, sizeof(block));
  block.pipeId = pipeId;
  memcpy(block.pipeSuffix, suffix, suffixBytes);
  return block;
}

TEST(PipeName, FormatsIdAsEightUpperHexDigitsThenSuffix) {
  const ZendarixHostBlock block = BlockWith(0x00ab12ef, "svc", 4);
  char name[kPipeNameSize];
  ASSERT_TRUE(FormatPipeName(block, name));
  EXPECT_STREQ(name, "\\\\.\\pipe\\VELDA_FIFDL_PIPE_00AB12EF_svc");
}

// Copying 64 bytes leaves out the string's own terminator, so the field is full and one character
// gives way to the name's terminator.
TEST(PipeName, UnterminatedSuffixIsCutAt63) {
  const std::string longSuffix(64, 'q');
  const ZendarixHostBlock block = BlockWith(1, longSuffix.c_str(), 64);
  char name[kPipeNameSize];
  ASSERT_TRUE(FormatPipeName(block, name));
  EXPECT_EQ(std::string(name), "\\\\.\\pipe\\VELDA_FIFDL_PIPE_00000001_" + std::string(63, 'q'));
}

TEST(PipeName, EmptySuffixStaysInsideThePipeNamespace) {
  const ZendarixHostBlock block = BlockWith(2, "", 1);
  char name[kPipeNameSize];
  ASSERT_TRUE(FormatPipeName(block, name));
  EXPECT_STREQ(name, "\\\\.\\pipe\\VELDA_FIFDL_PIPE_00000002_");
}

class UnsafeSuffixTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UnsafeSuffixTest, IsRefused) {
  const char* suffix = GetParam();
  const ZendarixHostBlock block = BlockWith(3, suffix, strlen(suffix) + 1);
  // Starting from "junk" proves that a refusal clears the name instead of leaving old text.
  char name[kPipeNameSize] = "junk";
  EXPECT_FALSE(FormatPipeName(block, name));
  EXPECT_STREQ(name, "");
}

INSTANTIATE_TEST_SUITE_P(NotAPlainComponent, UnsafeSuffixTest,
                         ::testing::Values("..", ".", "..\\..\\..\\C:\\victim.txt", "a\\b",
                                           "a/b", "/", "\\"));

// Only a suffix that is exactly "." or ".." is refused for its dots.
TEST(PipeName, DotsInsideAComponentAreFine) {
  const ZendarixHostBlock block = BlockWith(4, "a..b.", 6);
  char name[kPipeNameSize];
  EXPECT_TRUE(FormatPipeName(block, name));
}

// With every byte set to 'x' no terminator is found, hence -1; one placed at index 10 gives length
// 10.
TEST(LogRoot, LengthUpToTerminatorOrRefusedWithout) {
  ZendarixHostBlock block;
  memset(&block, 'x', sizeof(block));
  EXPECT_EQ(LogRootLength(block), -1);
  block.logRoot[10] = '\0';
  EXPECT_EQ(LogRootLength(block), 10);
}

}  // namespace
