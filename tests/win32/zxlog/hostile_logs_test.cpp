// zxlog.exe on a log folder that someone hostile prepared, as a host's
// script runs it: files of 1 GiB (the Win32 reads, and memory, in pieces)
// and a directory where a log file should be. A FIFO or device of the Unix
// side, which Wine shows to no lookup but opens, is told by its open (see
// the native tests for the kinds themselves).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "rig/host_fixture.h"
#include "zxlog_program.h"

namespace {

using ::testing::HasSubstr;
using zxtest::RunProgram;

// Its output with the console's CR LF as LF.
std::string Zxlog(const std::string& arguments, const rig::HostEnvironment& env, int* code) {
  std::string out;
  *code = RunProgram(arguments, env.scratch(), &out);
  std::string lines;
  for (const char c : out) {
    if (c != '\r') lines += c;
  }
  return lines;
}

bool MakeSparseFile(const std::string& path, LONGLONG size) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER at;
  at.QuadPart = size;
  const bool ok = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  CloseHandle(file);
  return ok;
}

TEST(ZxlogExeOnHostileLogs, OneGiBFilesAreReadInPiecesAndNamedAsDamage) {
  rig::HostEnvironment env;
  ASSERT_TRUE(MakeSparseFile(env.logFile("zendarix.1"), LONGLONG{1} << 30));
  ASSERT_TRUE(MakeSparseFile(env.logFile("zendarix.F1"), LONGLONG{1} << 30));
  int code = 0;
  EXPECT_EQ(Zxlog("errors \"" + env.logDirectory() + "\"", env, &code),
            "zendarix.1 at byte 0: not an error line (1073741824 bytes skipped)\n"
            "zxlog: parts of the log could not be read; everything else is shown\n");
  EXPECT_EQ(code, 4);
  EXPECT_EQ(Zxlog("trace \"" + env.logDirectory() + "\" --json", env, &code),
            "{\"time\":null,\"kind\":\"damage\",\"note\":\"1073741824 bytes that are no trace "
            "record\",\"length\":1073741824,\"file\":\"zendarix.F1\",\"offset\":0}\n"
            "zxlog: parts of the log could not be read; everything else is shown\n");
  EXPECT_EQ(code, 4);
}

TEST(ZxlogExeOnHostileLogs, DirectoryWhereALogFileShouldBeIsNamed) {
  rig::HostEnvironment env;
  ASSERT_TRUE(CreateDirectoryA(env.logFile("zendarix.1").c_str(), nullptr));
  int code = 0;
  EXPECT_EQ(Zxlog("errors \"" + env.logDirectory() + "\"", env, &code),
            "zxlog: " + env.logFile("zendarix.1") +
                ": a directory, not a log file: it was not read; move it away\n");
  EXPECT_EQ(code, 4);
  EXPECT_THAT(Zxlog("stats \"" + env.logDirectory() + "\" --json", env, &code),
              HasSubstr("zendarix.1: a directory, not a log file"));
  EXPECT_EQ(code, 4);
}

}  // namespace
