/*
 * Runs StaysInInstallDirectory over a table of file names and compares its answer with the
 * expected one. Names pass when they are relative and stay below the folder; they are refused when
 * they hold a ".." component, start at a root, contain a colon or name a device in one of their
 * components. A new rule is covered by adding a row.
 */
#include "api/local_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The label becomes part of the test's name, so it must be unique and use only letters and digits,
// as GoogleTest requires.
struct NameCase {
  const char* label;
  std::string name;
  bool staysInside;
};

class LocalNameTest : public ::testing::TestWithParam<NameCase> {};

// The name is streamed into the failure message because the label alone doesn't show its exact
// characters.
TEST_P(LocalNameTest, RefusesEveryWayOut) {
  const NameCase& c = GetParam();
  EXPECT_EQ(StaysInInstallDirectory(c.name.c_str()), c.staysInside) << c.name;
}

// Accepted rows matter as much as refused ones, since they keep the rules from growing too broad.
// Dots count only when ".." is a whole component, so "a..b" and "..." pass. A device is matched on
// the text before the first dot with trailing spaces dropped: "com1 .txt" comes down to "com1" and
// is refused, while "COM10", "icon.bmp" and "readme.con" differ from every device name there and
// pass. Both separators split components, so "data/..\secret.txt" is refused.
INSTANTIATE_TEST_SUITE_P(
    Names, LocalNameTest,
    ::testing::Values(
        NameCase{"Plain", "readme.txt", true},
        NameCase{"Subfolder", "data\\img\\logo.bmp", true},
        NameCase{"ForwardSlashSubfolder", "data/logo.bmp", true},
        NameCase{"DotComponent", ".\\data\\.\\logo.bmp", true},
        NameCase{"DotsInsideNames", "a..b\\..c\\d..\\...\\x.", true},
        NameCase{"TrailingSeparator", "data\\", true},
        NameCase{"Empty", "", true},
        NameCase{"Parent", "..\\secret.txt", false},
        NameCase{"ParentAlone", "..", false},
        NameCase{"ParentWithSlash", "../secret.txt", false},
        NameCase{"ParentInTheMiddle", "data\\..\\..\\secret.txt", false},
        NameCase{"ParentMixedSeparators", "data/..\\secret.txt", false},
        NameCase{"ParentAtTheEnd", "data\\..", false},
        NameCase{"ParentAtTheEndWithSlash", "data/../", false},
        NameCase{"Rooted", "\\windows\\win.ini", false},
        NameCase{"RootedSlash", "/windows/win.ini", false},
        NameCase{"Unc", "\\\\server\\share\\file", false},
        NameCase{"DevicePath", "\\\\?\\C:\\file", false},
        NameCase{"DriveAbsolute", "C:\\windows\\win.ini", false},
        NameCase{"DriveRelative", "C:win.ini", false},
        NameCase{"Stream", "readme.txt:hidden", false},
        NameCase{"ColonLate", "data\\x:y", false},
        // 0x83 0x5C is one character in code page 932; its second byte is
        // still taken as a separator, so the ".." after it is refused.
        NameCase{"DoubleByteTrailSeparator", "\x83\\..\\x", false},
        NameCase{"DoubleByteName", "\x83\\.txt", true},
        // Device names, in any component, any case, with any extension and
        // trailing spaces or dots.
        NameCase{"Con", "CON", false},
        NameCase{"NulLowerCase", "nul", false},
        NameCase{"AuxMixedCaseWithExtension", "aUx.txt", false},
        NameCase{"PrnWithTwoExtensions", "prn.tar.gz", false},
        NameCase{"Com1", "COM1", false},
        NameCase{"Com9InASubfolder", "data\\com9.log", false},
        NameCase{"Lpt1AsAFolder", "LPT1\\readme.txt", false},
        NameCase{"Lpt9AfterSlash", "data/lpt9", false},
        NameCase{"TrailingSpaces", "CON   ", false},
        NameCase{"TrailingDots", "nul...", false},
        NameCase{"SpacesBeforeTheExtension", "com1 .txt", false},
        NameCase{"TrailingSpacesAndDots", "data\\aux. .", false},
        NameCase{"DeviceBeforeTrailingSeparator", "data\\con\\", false},
        NameCase{"DeviceNameLonger", "CONSOLE.txt", true},
        NameCase{"DeviceNameInside", "icon.bmp", true},
        NameCase{"DeviceNameAsExtension", "readme.con", true},
        NameCase{"ComWithoutDigit", "com.txt", true},
        NameCase{"Com10", "COM10", true},
        NameCase{"DeviceNameWithDigitAfter", "nul1", true}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

}  // namespace
