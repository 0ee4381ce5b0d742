// Where zxhost's progress lines go: only to a console. A pipe (a script
// reading zxhost's output), a file and the NUL device get none, and a
// width that cannot be asked is 80.
#include <gtest/gtest.h>

#include <windows.h>

#include "rig/host_fixture.h"
#include "zxhost/progress_line.h"

namespace {

using namespace zxhost;

TEST(ZxhostProgressConsole, OnlyAConsoleGetsProgressLines) {
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
  EXPECT_EQ(ProgressOutputOf(write), ProgressOutput::kPlain);
  EXPECT_EQ(ConsoleWidth(write), 80u);
  CloseHandle(read);
  CloseHandle(write);

  rig::HostEnvironment env;
  HANDLE file = CreateFileA((env.scratch() + "out.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ProgressOutputOf(file), ProgressOutput::kPlain);
  CloseHandle(file);

  // A character device, but no console.
  HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(nul), static_cast<DWORD>(FILE_TYPE_CHAR));
  EXPECT_EQ(ProgressOutputOf(nul), ProgressOutput::kPlain);
  CloseHandle(nul);
}

}  // namespace
