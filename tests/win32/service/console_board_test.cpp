// Where the console board draws: only on a console. A pipe (a script
// reading zxhost's or the service's output), a file and the NUL device get
// nothing drawn, and a width and height that cannot be asked are 80 and 25.
#include <gtest/gtest.h>

#include <windows.h>

#include "rig/host_fixture.h"
#include "service/console_board.h"

namespace {

using namespace zxservice;

TEST(ServiceConsoleBoard, OnlyAConsoleIsDrawnOn) {
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
  EXPECT_EQ(ConsoleOutputOf(write), ConsoleOutput::kPlain);
  EXPECT_EQ(ConsoleWidth(write), 80u);
  EXPECT_EQ(ConsoleHeight(write), 25u);
  CloseHandle(read);
  CloseHandle(write);

  rig::HostEnvironment env;
  HANDLE file = CreateFileA((env.scratch() + "out.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ConsoleOutputOf(file), ConsoleOutput::kPlain);
  CloseHandle(file);

  // A character device, but no console.
  HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(nul), static_cast<DWORD>(FILE_TYPE_CHAR));
  EXPECT_EQ(ConsoleOutputOf(nul), ConsoleOutput::kPlain);
  CloseHandle(nul);
}

}  // namespace
