// The install directory as the registry gives it.
#include <gtest/gtest.h>

#include <string>

#include "lifecycle/install_dir.h"
#include "rig/host_fixture.h"

namespace {

// One row of the table: what the registry holds for the setup path, and the directory that
// ReadSetupPath must make of it.
struct Case {
  const char* name;
  rig::SetupPathKind kind;
  std::string value;
  std::string expected;  // empty: absent
};

class ReadSetupPathTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReadSetupPathTest, StoresTheDirectoryWithOneTrailingSeparator) {
  const Case& c = GetParam();
  rig::HostOptions options;
  options.setupKind = c.kind;
  options.setupPath = c.value;
  rig::HostEnvironment env(options);

  // Left uninitialised, so the text may be read back only after a result of 1.
  char buffer[kSetupPathSize];
  DWORD size = sizeof(buffer);
  const int result = ReadSetupPath(buffer, &size);
  if (c.expected.empty()) {
    EXPECT_EQ(result, 0);
  } else {
    ASSERT_EQ(result, 1);
    EXPECT_EQ(std::string(buffer), c.expected);
    // The size coming back counts the terminator: "C:\App\" has 7 characters and gives 8.
    EXPECT_EQ(size, c.expected.size() + 1);
  }
}

// The long rows pin the boundary. 2046 characters become 2047 with the separator and 2048 with the
// terminator, which still fits. With 2047 the separator no longer has room, and the value is
// treated as absent instead of being cut.
INSTANTIATE_TEST_SUITE_P(
    Registry, ReadSetupPathTest,
    ::testing::Values(
        Case{"AppendsSeparator", rig::SetupPathKind::Sz, "C:\\App", "C:\\App\\"},
        Case{"KeepsSeparator", rig::SetupPathKind::Sz, "C:\\App\\", "C:\\App\\"},
        Case{"UnterminatedValue", rig::SetupPathKind::RawSz, "C:\\App", "C:\\App\\"},
        Case{"ExpandSzIsAbsent", rig::SetupPathKind::ExpandSz, "C:\\App", ""},
        Case{"EmptyIsAbsent", rig::SetupPathKind::Sz, "", ""},
        Case{"NoValue", rig::SetupPathKind::Absent, "", ""},
        Case{"NoKey", rig::SetupPathKind::NoKey, "", ""},
        Case{"LongestThatFits", rig::SetupPathKind::Sz, std::string(2046, 'a'),
             std::string(2046, 'a') + "\\"},
        Case{"FillsTheBuffer", rig::SetupPathKind::Sz, std::string(2047, 'a'), ""},
        Case{"LongerThanTheBuffer", rig::SetupPathKind::Sz, std::string(3000, 'a'), ""}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
