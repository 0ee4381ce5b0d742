// zxhost run: a host linked at load time (zx_loadtime_host, whose library
// loads before its main) started with the host block already published
// keeps its logs; arguments, exit codes and inherited handles as the
// program sees them; and doctor run from such a host tells whether its
// library found the block in time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/log_files.h"
#include "zxhost/tool_run.h"

namespace {

constexpr char kHost[] = "zx_loadtime_host.exe";

struct LogCase {
  const char* name;
  bool trace;
  std::vector<std::string> traceLines;  // the trace file's records (empty: no trace file)
};

const LogCase kLogCases[] = {
    {"ErrorLogOnly", false, {}},
    {"ErrorAndTraceLogs", true,
     {"  *** trace-start ***", "  --- computer infomation ---", "<computer name>*", "<ip address>*",
      "  --- pipe init infomation ---", "<funcid>2", "<pipename>{pipe}", "  *** trace-end ***"}},
};

class ZxhostRunLogs : public ::testing::TestWithParam<LogCase> {};

// Nobody serves the pipe: the call fails, and its chain of error lines (and,
// with --trace, the exchange's records) reach the log root given to zxhost.
TEST_P(ZxhostRunLogs, GiveAHostLinkedAtLoadTimeItsLogs) {
  zxtest::TestHost host("runlog");
  std::vector<std::string> command{"run"};
  if (GetParam().trace) command.push_back("--trace");
  for (const char* arg : {"--", kHost, "get", "readme.txt"}) command.push_back(arg);
  zxtest::ToolRun run;
  {
    rig::TraceSwitchScope guard(false);
    run = host.Zxhost(command);
  }
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "Tx_URLGetDataFile(\"readme.txt\") = 0D00000B, 0 bytes\n") << run.err;
  const std::vector<std::string> errors = rig::ReadLogLines(host.logRoot + "ADM\\zendarix.1");
  ASSERT_EQ(errors.size(), 2u) << host.logRoot;
  EXPECT_TRUE(rig::MatchesTimestamped(errors[0], " " + rig::ErrorTail(0x201, 1, ERROR_FILE_NOT_FOUND))) << errors[0];
  EXPECT_TRUE(rig::MatchesTimestamped(errors[1], " " + rig::ErrorTail(9, 0xB, ERROR_FILE_NOT_FOUND))) << errors[1];

  const std::vector<std::string> trace = rig::ReadTraceLines(host.logRoot + "ADM\\zendarix.F1");
  ASSERT_EQ(trace.size(), GetParam().traceLines.size()) << ::testing::PrintToString(trace);
  for (size_t i = 0; i < trace.size(); ++i) {
    const std::string want = zxtest::FillIn(GetParam().traceLines[i], {{"{pipe}", host.pipeName()}});
    if (want.back() == '*') {
      EXPECT_EQ(trace[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << trace[i];
    } else {
      EXPECT_EQ(trace[i], want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Run, ZxhostRunLogs, ::testing::ValuesIn(kLogCases),
                         [](const ::testing::TestParamInfo<LogCase>& c) { return c.param.name; });

// Arguments reach the program as it was given them (the C run-time's rules
// of quoting: spaces, quotes, backslashes before a quote or at the end, an
// empty argument, and zxhost's own options after the --).
TEST(ZxhostRun, PassesEveryArgumentAsGiven) {
  zxtest::TestHost host("runargs");
  const std::vector<std::string> args = {
      "plain", "two words", "say \"hi\"", "tab\there", "C:\\path with space\\", "back\\\\slash",
      "end\\", "\\\"", "", "--trace", "--", "a&b|c>d"};
  std::vector<std::string> command{"run", "--", kHost, "args"};
  command.insert(command.end(), args.begin(), args.end());
  const zxtest::ToolRun run = host.Zxhost(command);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::string expected;
  for (const std::string& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(run.out, expected);
}

struct ExitCase {
  const char* name;
  std::vector<std::string> command;  // after zxhost's block options
  int exitCode;
  std::string err;                   // a part of standard error
};

const ExitCase kExitCases[] = {
    {"ProgramsOwnCode", {"run", "--", kHost, "exit", "42"}, 42, ""},
    {"ProgramsZero", {"run", "--", kHost, "exit", "0"}, 0, ""},
    {"NoSuchProgram", {"run", "--", "no-such-program.exe"}, 127,
     "zxhost: run: no program no-such-program.exe (looked beside zxhost.exe, in the current directory, "
     "the system folders and PATH); give its path\n"},
    {"NotAProgram", {"run", "--", "C:\\windows\\win.ini"}, 126,
     "zxhost: run: cannot start C:\\windows\\win.ini: "},
    {"NoProgram", {"run"}, 2, "PROGRAM"},
    {"WithInherit", {"--inherit", "run", "--", kHost, "exit", "0"}, 2,
     "zxhost: run publishes a block of its own for the program; --inherit does not go with it\n"},
};

class ZxhostRunExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ZxhostRunExit, ReturnsTheProgramsCodeOrItsOwn) {
  zxtest::TestHost host("runexit");
  const zxtest::ToolRun run = host.Zxhost(GetParam().command);
  EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.out << run.err;
  EXPECT_NE(run.err.find(GetParam().err), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Run, ZxhostRunExit, ::testing::ValuesIn(kExitCases),
                         [](const ::testing::TestParamInfo<ExitCase>& c) { return c.param.name; });

// zxhost inherits an inheritable handle of this test; the program it runs
// gets none of it, only the block's mapping (and its standard handles).
TEST(ZxhostRun, HandsOnNoHandleButTheBlocks) {
  zxtest::TestHost host("runhandle");
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE event = CreateEventA(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  char value[16];
  snprintf(value, sizeof(value), "%08lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(event)));
  const zxtest::ToolRun direct = zxtest::RunTool(kHost, {"handle", value});
  const zxtest::ToolRun run = host.Zxhost({"run", "--", kHost, "handle", value});
  CloseHandle(event);
  // Without zxhost in between the program has it: the check can tell.
  EXPECT_EQ(direct.out, "handle " + std::string(value) + ": open\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "handle " + std::string(value) + ": not open\n");
}

// The program's block can be read, by its library at load and at every
// call, but not changed: no view for writing, no handle with more access
// made from its own, no read view made writable.
TEST(ZxhostRun, GivesTheProgramABlockItCanReadButNotChange) {
  zxtest::TestHost host("runblock");
  rig::FakeService service(host.pipeName(), [](const rig::Request& r) {
    if (r.function != 2) return rig::Reply::Normal(rig::Le32s({0}));
    std::vector<uint8_t> reply = rig::Le32s({0, 5, 0});
    for (char c : std::string("hello")) reply.push_back(static_cast<uint8_t>(c));
    return rig::Reply::Normal(reply);
  });
  ASSERT_TRUE(service.listening());
  const zxtest::ToolRun run = host.Zxhost({"run", "--", kHost, "block", "readme.txt"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out,
            "view for writing: error 5\n"
            "handle for writing: error 5\n"
            "view for reading: done\n"
            // STATUS_SECTION_PROTECTION: the section was mapped for reading.
            "view made writable: error 87\n"
            "Tx_URLGetDataFile(\"readme.txt\") = 00000000, 5 bytes\n")
      << run.err;
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].function, 2);
  // The library kept its log: the log root came from the block at load.
  EXPECT_FALSE(rig::FileExists(host.logRoot + "ADM\\zendarix.1"));
}

// Ctrl+C on the console reaches every process of it, zxhost and the
// program alike; zxhost leaves the ending to the program and returns its exit
// code (ended by the default handler, it would give STATUS_CONTROL_C_EXIT and
// leave the program running). The program presses Ctrl+C itself, in a
// console of its own with zxhost, so the press reaches no one else.
TEST(ZxhostRun, LeavesCtrlCToTheProgramAndReturnsItsCode) {
  zxtest::TestHost host("runbreak");
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE outRead, outWrite;
  ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &inherit, 1 << 16));
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  std::string line = "\"" + rig::BuildDirectory() + "\\zxhost.exe\" --pipe-id " + host.pipeId + " --suffix " +
                     host.suffix + " run -- " + kHost + " break";
  std::vector<char> commandLine(line.begin(), line.end());
  commandLine.push_back('\0');
  STARTUPINFOA startup;
  ZeroMemory(&startup, sizeof(startup));
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = outWrite;
  startup.hStdError = outWrite;
  PROCESS_INFORMATION process;
  ASSERT_TRUE(CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr,
                             nullptr, &startup, &process));
  CloseHandle(outWrite);
  const bool ended = WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(process.hProcess, 1);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  std::string out;
  char buffer[256];
  DWORD got = 0;
  DWORD available = 0;
  while (PeekNamedPipe(outRead, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
         ReadFile(outRead, buffer, std::min<DWORD>(available, sizeof(buffer)), &got, nullptr)) {
    out.append(buffer, got);
  }
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  CloseHandle(outRead);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_TRUE(ended);
  EXPECT_EQ(code, 3u) << out;
  EXPECT_EQ(out, "break\n");
}

// ---- Doctor run from the host: did its library find the block in time? ----

struct HostCase {
  const char* name;
  bool viaRun;                  // started by zxhost run (else straight from the test)
  bool late;                    // publishes a block of its own after its library loaded
  int exitCode;
  std::vector<std::string> parts;  // in the output; {host}, {pipe} etc. filled in
};

const HostCase kHostCases[] = {
    {"InTimeThroughZxhostRun", true, false, 0,
     {"OK   host block (inherited): VELDAWEB_SHARE=", " names a read-only mapping of 4436 bytes: ",
      "OK   host process {pid} (", "zx_loadtime_host.exe): has ",
      "ZENDARIX.DLL loaded, linked at load time (it loaded before main); the block came from its "
      "launcher, process ",
      "zxhost.exe), before it started: the library found it when it loaded and keeps its log\n",
      "doctor: all 7 checks passed\n"}},
    {"LatePublishedByTheHost", false, true, 20,
     {"FAIL host process {pid} (", "ZENDARIX.DLL loaded, linked at load time (it loaded before main), "
      "and it published this block itself, after that: the block came late, so the library keeps no "
      "log for the life of the process (its calls still work); start the host with the block already "
      "published: zxhost run -- PROGRAM, or ZendarixPublishHostBlock (zendarix.h) in a launcher\n",
      "doctor: 1 of 7 checks failed\n"}},
    {"Missing", false, false, 20,
     {"FAIL host block (inherited): VELDAWEB_SHARE is not set; the host must publish the block and set "
      "the variable before it loads the library (zxhost without --inherit publishes one). A host "
      "without it keeps no log, and every call that needs the service fails (TX_ERR_SERVICE, 0 from "
      "the Tx_OleURL calls): start it with zxhost run -- PROGRAM, or publish the block with "
      "ZendarixPublishHostBlock (zendarix.h) in a launcher\n"}},
};

class ZxhostDoctorFromTheHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(ZxhostDoctorFromTheHost, TellsWhetherTheBlockCameInTime) {
  zxtest::TestHost host("runhost");
  const std::string install = host.scratch + "install";
  CreateDirectoryA(install.c_str(), nullptr);
  CreateDirectoryA(host.logRoot.c_str(), nullptr);
  CreateDirectoryA((host.logRoot + "ADM").c_str(), nullptr);
  rig::FakeService service(host.pipeName(), [](const rig::Request&) {
    return rig::Reply::Normal(rig::Le32s({1}));
  });
  ASSERT_TRUE(service.listening());
  // The host's own program id is printed by doctor: it is the zxhost run's
  // child, or this test's; the test learns it from the output.
  SetEnvironmentVariableA("VELDAWEB_SHARE", nullptr);
  zxtest::ToolRun run;
  {
    zxtest::RegistryScope registry;
    zxtest::SetSetupPathValue(&install);
    rig::TraceSwitchScope guard(false);
    if (GetParam().viaRun) {
      run = host.Zxhost({"run", "--", kHost, "doctor"});
    } else if (GetParam().late) {
      run = zxtest::RunTool(kHost, {"doctor", "late", host.pipeId, host.suffix, host.logRoot});
    } else {
      run = zxtest::RunTool(kHost, {"doctor"});
    }
  }
  EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.out << run.err;
  const size_t at = run.out.find("host process ");
  const std::string pid = at == std::string::npos ? "?" : run.out.substr(at + 13, run.out.find(' ', at + 13) - at - 13);
  for (const std::string& part : GetParam().parts) {
    const std::string want = zxtest::FillIn(part, {{"{pid}", pid}});
    EXPECT_NE(run.out.find(want), std::string::npos) << want << "\n---\n" << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Run, ZxhostDoctorFromTheHost, ::testing::ValuesIn(kHostCases),
                         [](const ::testing::TestParamInfo<HostCase>& c) { return c.param.name; });

// A launcher that ends once it has started the host leaves doctor nothing to
// compare the block with: it says so (WARN), rather than calling the block
// late or in time.
TEST(ZxhostDoctorFromTheHost, WarnsWhenTheLauncherHasEnded) {
  zxtest::TestHost host("rungone");
  const std::string install = host.scratch + "install";
  CreateDirectoryA(install.c_str(), nullptr);
  CreateDirectoryA(host.logRoot.c_str(), nullptr);
  CreateDirectoryA((host.logRoot + "ADM").c_str(), nullptr);
  rig::FakeService service(host.pipeName(), [](const rig::Request&) {
    return rig::Reply::Normal(rig::Le32s({1}));
  });
  ASSERT_TRUE(service.listening());
  const std::string out = host.scratch + "doctor.out";
  std::string done, text;
  {
    zxtest::RegistryScope registry;
    zxtest::SetSetupPathValue(&install);
    rig::TraceSwitchScope guard(false);
    const zxtest::ToolRun launch = zxtest::RunTool(kHost, {"launch", host.pipeId, host.suffix, host.logRoot, out});
    ASSERT_EQ(launch.exitCode, 0) << launch.out << launch.err;
    for (int i = 0; i < 600 && !rig::ReadWholeFile(out + ".done", &done); ++i) Sleep(50);
  }
  ASSERT_TRUE(rig::ReadWholeFile(out, &text));
  EXPECT_EQ(done, "0") << text;
  EXPECT_NE(text.find("ZENDARIX.DLL loaded, linked at load time (it loaded before main); the process that "
                      "started it ("),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(") has ended, so doctor cannot tell whether the block came from there (in time) or from "
                      "the host itself (late: then the library keeps no log)\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("doctor: all 7 checks passed, 1 with a warning (--strict fails on warnings)\r\n"),
            std::string::npos)
      << text;
}

}  // namespace
