// Loading and unloading the DLL as a host does: where the logs go, the trace
// switch, and the trace closed at unload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/log_files.h"
#include "zendarix.h"

namespace {

// The child half of ProcessEndingWithTheLibraryLoadedClosesTheTrace: this
// program started again with the variable set does this before main and
// ends the process with the library still loaded, one thread blocked in an
// exchange the service never answers.
constexpr char kExitChildVariable[] = "ZX_RIG_EXIT_CHILD";
constexpr UINT kExitChildCode = 7;

DWORD WINAPI CallAndBlock(void* connect) {
  reinterpret_cast<decltype(&Tx_OleURLConnect)>(connect)();
  return 0;
}

bool RunExitChildIfAsked() {
  char root[MAX_PATH];
  if (GetEnvironmentVariableA(kExitChildVariable, root, sizeof(root)) == 0) return false;
  rig::HostOptions options;
  options.logRoot = root;
  options.createAdmFolder = false;
  options.traceSwitch = true;
  auto* env = new rig::HostEnvironment(options);
  env->Load();
  const auto connect = env->Export<decltype(&Tx_OleURLConnect)>("Tx_OleURLConnect");
  connect();  // no service yet: fails, and writes the trace header
  const HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  auto* service = new rig::FakeService(env->pipeName(), [never](const rig::Request&) {
    rig::Reply reply = rig::Reply::Normal(rig::Le32s({0}));
    reply.holdUntil = never;
    return reply;
  });
  CreateThread(nullptr, 0, CallAndBlock, reinterpret_cast<void*>(connect), 0, nullptr);
  service->WaitForRequests(1, 30000);
  // The request is out; wait until the caller has traced its way into the
  // read that never completes, so that it holds no log lock when the
  // process ends (a lock held then makes the library skip the last record,
  // by design, rather than wait). The trace file is looked at only once its
  // size has settled: the library opens it without sharing, and a record
  // finding it open here would go to the other file of the pair.
  const std::string trace = env->logFile("zendarix.F1");
  for (int attempt = 0; attempt < 50; ++attempt) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    DWORD size = 0;
    for (int steady = 0; steady < 5;) {
      Sleep(50);
      GetFileAttributesExA(trace.c_str(), GetFileExInfoStandard, &data);
      steady = data.nFileSizeLow == size ? steady + 1 : 0;
      size = data.nFileSizeLow;
    }
    const auto lines = rig::ReadTraceLines(trace);
    if (!lines.empty() && lines.back() == "  --- pipe read infomation ---") break;
  }
  ExitProcess(kExitChildCode);
}

const bool g_exitChild = RunExitChildIfAsked();

using ::testing::ElementsAre;

// Makes a folder whose full path, trailing separator included, is exactly
// `length` characters, below `base`.
std::string FolderOfLength(const std::string& base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    const size_t room = length - path.size();
    // Segments of up to 40 characters plus "\", never leaving a one-character
    // remainder, which could only be a lone "\".
    size_t segment = room > 41 ? 40 : room - 1;
    if (room > 41 && room - 41 < 2) segment = 38;
    path += std::string(segment, 'd') + "\\";
    CreateDirectoryA(path.c_str(), nullptr);
  }
  return path;
}

// A call that fails (no service is listening) and so writes error lines.
void FailOneCall(const rig::HostEnvironment& env) {
  const auto connect = env.Export<decltype(&Tx_OleURLConnect)>("Tx_OleURLConnect");
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect(), 0u);
}

TEST(Lifecycle, LoadsAndUnloadsWithoutAnythingAround) {
  rig::HostOptions options;
  options.publishBlock = false;
  options.setupKind = rig::SetupPathKind::NoKey;
  rig::HostEnvironment env(options);
  ASSERT_NE(env.Load(), nullptr);
  FailOneCall(env);
  env.Unload();
  EXPECT_FALSE(rig::FileExists(env.logFile("zendarix.1")));
}

TEST(Lifecycle, ErrorLogGoesToLogRootPlusAdm) {
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  FailOneCall(env);
  const auto codes = rig::ReadErrorCodes(env.logFile("zendarix.1"));
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), rig::ErrorCode(1, 0x000B));
  EXPECT_FALSE(rig::FileExists(env.logFile("zendarix.F1")));
}

TEST(Lifecycle, LogRootWithoutTrailingSeparatorGetsAdmAppendedDirectly) {
  // "D:\Logs" gives "D:\LogsADM": nothing is inserted between the two.
  rig::HostEnvironment probe;
  std::string root = probe.scratch() + "plain";
  CreateDirectoryA(root.c_str(), nullptr);
  CreateDirectoryA((root + "ADM").c_str(), nullptr);
  rig::HostOptions options;
  options.logRoot = root;
  options.createAdmFolder = false;
  rig::HostEnvironment env(options);
  ASSERT_NE(env.Load(), nullptr);
  FailOneCall(env);
  EXPECT_TRUE(rig::FileExists(root + "ADM\\zendarix.1"));
}

class LogRootLengthTest : public ::testing::TestWithParam<size_t> {};

TEST_P(LogRootLengthTest, LongestUsableRootIs243Characters) {
  const size_t length = GetParam();
  rig::HostEnvironment probe;
  const std::string root = FolderOfLength(probe.scratch(), length);
  ASSERT_EQ(root.size(), length);
  ASSERT_TRUE(CreateDirectoryA((root + "ADM").c_str(), nullptr) ||
              GetLastError() == ERROR_ALREADY_EXISTS);
  rig::HostOptions options;
  options.logRoot = root;
  options.createAdmFolder = false;
  rig::HostEnvironment env(options);
  ASSERT_NE(env.Load(), nullptr);
  FailOneCall(env);
  env.Unload();
  EXPECT_EQ(rig::FileExists(root + "ADM\\zendarix.1"), length <= 243);
}

INSTANTIATE_TEST_SUITE_P(Bounds, LogRootLengthTest, ::testing::Values(242u, 243u, 244u));

TEST(Lifecycle, UnreadableHostBlockLeavesTheLogOff) {
  rig::HostEnvironment env;
  env.SetShareVariable("0000FFF0");  // names no mapping of this process
  ASSERT_NE(env.Load(), nullptr);
  env.SetShareVariable(nullptr);
  FailOneCall(env);
  env.Unload();
  EXPECT_FALSE(rig::FileExists(env.logFile("zendarix.1")));
}

// A launcher may hand its host a handle that maps the block for reading
// only, so that the host cannot change it: the library reads it all the
// same, at load (the log) and at every call (the pipe). A handle that does
// not grant reading is no block.
struct BlockAccessCase {
  const char* name;
  DWORD access;
  bool usable;
};

class HostBlockAccessTest : public ::testing::TestWithParam<BlockAccessCase> {};

TEST_P(HostBlockAccessTest, ReadsABlockItMayOnlyRead) {
  const BlockAccessCase& c = GetParam();
  rig::HostEnvironment env;
  HANDLE handle = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), env.mapping(), GetCurrentProcess(), &handle,
                              c.access, FALSE, 0));
  char digits[16];
  snprintf(digits, sizeof(digits), "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
  env.SetShareVariable(digits);
  ASSERT_NE(env.Load(), nullptr);
  rig::FakeService service(env.pipeName(), [](const rig::Request&) {
    return rig::Reply::Normal(rig::Le32s({1}));
  });
  const auto connect = env.Export<decltype(&Tx_OleURLConnect)>("Tx_OleURLConnect");
  EXPECT_EQ(connect(), c.usable ? 1u : 0u);
  EXPECT_EQ(service.requests().size(), c.usable ? 1u : 0u);
  // The log root was read at load: a failed call's lines are kept.
  env.SetShareVariable(nullptr);
  FailOneCall(env);
  env.Unload();
  EXPECT_EQ(rig::FileExists(env.logFile("zendarix.1")), c.usable);
  CloseHandle(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Access, HostBlockAccessTest,
    ::testing::Values(BlockAccessCase{"AllAccess", FILE_MAP_ALL_ACCESS, true},
                      BlockAccessCase{"ReadOnly", FILE_MAP_READ, true},
                      BlockAccessCase{"QueryOnly", SECTION_QUERY, false}),
    [](const ::testing::TestParamInfo<BlockAccessCase>& p) { return std::string(p.param.name); });

TEST(Lifecycle, TraceSwitchOpensTheTraceAndUnloadClosesIt) {
  rig::HostOptions options;
  options.traceSwitch = true;
  rig::HostEnvironment env(options);
  ASSERT_NE(env.Load(), nullptr);
  env.Unload();

  char computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof(computer);
  ASSERT_TRUE(GetComputerNameA(computer, &size));
  // Nothing was traced before unload, so the header is written then, without
  // the address lookup that cannot run under the loader lock.
  EXPECT_THAT(rig::ReadTraceLines(env.logFile("zendarix.F1")),
              ElementsAre("  *** trace-start ***", "  --- computer infomation ---",
                          std::string("<computer name>") + computer, "<ip address>",
                          "  *** trace-end ***"));
  EXPECT_FALSE(rig::FileExists(env.logFile("zendarix.1")));
}

TEST(Lifecycle, ProcessEndingWithTheLibraryLoadedClosesTheTrace) {
  ASSERT_FALSE(g_exitChild);
  rig::HostEnvironment probe;
  const std::string root = probe.scratch() + "child\\";
  ASSERT_TRUE(CreateDirectoryA(root.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA((root + "ADM").c_str(), nullptr));

  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof(self));
  std::string commandLine = std::string("\"") + self + "\" --gtest_list_tests";
  SetEnvironmentVariableA(kExitChildVariable, root.c_str());
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child = {};
  const BOOL started = CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &startup, &child);
  SetEnvironmentVariableA(kExitChildVariable, nullptr);
  ASSERT_TRUE(started);
  // A bound, not a timing check: a hang at process end fails here.
  EXPECT_EQ(WaitForSingleObject(child.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  if (code == STILL_ACTIVE) TerminateProcess(child.hProcess, 1);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  EXPECT_EQ(code, kExitChildCode);

  const auto lines = rig::ReadTraceLines(root + "ADM\\zendarix.F1");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  *** trace-start ***"), 1);
  // Both calls were traced; the second never got its reply.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  --- pipe init infomation ---"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  --- pipe read infomation ---"), 1);
  EXPECT_EQ(lines.back(), "  *** trace-end ***");
}

TEST(Lifecycle, WithoutTheSwitchNoTraceFileExists) {
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  FailOneCall(env);
  env.Unload();
  EXPECT_FALSE(rig::FileExists(env.logFile("zendarix.F1")));
  EXPECT_FALSE(rig::FileExists(env.logFile("zendarix.F2")));
}

TEST(Lifecycle, TraceEndFollowsTheExchangesAtUnload) {
  rig::HostOptions options;
  options.traceSwitch = true;
  rig::HostEnvironment env(options);
  ASSERT_NE(env.Load(), nullptr);
  FailOneCall(env);
  env.Unload();
  const auto lines = rig::ReadTraceLines(env.logFile("zendarix.F1"));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "  *** trace-start ***");
  EXPECT_EQ(lines[4], "  --- pipe init infomation ---");
  EXPECT_EQ(lines.back(), "  *** trace-end ***");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  *** trace-start ***"), 1);
}

}  // namespace
