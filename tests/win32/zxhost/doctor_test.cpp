// zxhost doctor: each piece of set-up broken on purpose, and the line that
// says so; and a set-up where everything is in place.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/server_user.h"
#include "zendarix.h"
#include "zxhost/tool_run.h"

namespace {

// A set-up of this test's own: the log root with its ADM folder and an
// install directory with two files.
struct DoctorSetup : zxtest::TestHost {
  // Both paths below are built by plain concatenation, so `logRoot` and `scratch` must end in a
  // backslash. The broken cases each undo or bypass a piece of what is created here, and some rely
  // on the ADM folder still being empty.
  DoctorSetup() : TestHost("doc") {
    CreateDirectoryA(logRoot.c_str(), nullptr);
    CreateDirectoryA((logRoot + "ADM").c_str(), nullptr);
    install = scratch + "install";
    CreateDirectoryA(install.c_str(), nullptr);
    // Doctor counts the entries, and two tests expect "a readable directory with 2 files", so a
    // third file here would break them.
    rig::WriteWholeFile(install + "\\settings.ini", "[a]\r\n");
    rig::WriteWholeFile(install + "\\other.txt", "b");
  }

  // zxhost [block options] [extra...] doctor
  zxtest::ToolRun Doctor(std::vector<std::string> extra = {}) const {
    // `extra` is taken by value, so the caller's list stays as it was. The command goes last:
    // {"--setup-path", DIR} becomes {"--setup-path", DIR, "doctor"}.
    extra.push_back("doctor");
    return Zxhost(extra);
  }

  // Kept without a trailing backslash. Doctor prints the directory with one, which is why the
  // expected lines add "\\" after it.
  std::string install;
};

TEST(ZxhostDoctor, PassesEveryCheckWhenTheSetUpIsComplete) {
  DoctorSetup setup;
  // Any request gets one little-endian 32-bit 1, which doctor reports as "answered with result 1".
  rig::FakeService service(setup.pipeName(), [](const rig::Request&) {
    return rig::Reply::Normal(rig::Le32s({1}));
  });
  // Without a listening pipe the run below would fail its pipe check for a reason that has nothing
  // to do with doctor.
  ASSERT_TRUE(service.listening());
  zxtest::ToolRun run;
  {
    // Both scopes must be alive while zxhost runs. `run` is declared outside the block so that the
    // checks can read it after they have ended.
    zxtest::RegistryScope registry;
    // No other test's library configures its logger while the switch is on.
    rig::TraceSwitchScope guard(false);
    // The guard holds the switch off, so the "trace switch ... on" line expected below comes from
    // --trace alone.
    run = setup.Doctor({"--setup-path", setup.install, "--trace"});
  }
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  char exe[MAX_PATH];
  // The fake service lives in this test process, so the process id, image and user that doctor
  // finds behind the pipe are the test's own.
  GetModuleFileNameA(nullptr, exe, sizeof(exe));
  const std::string expected[] = {
      "OK   host block (published by zxhost): VELDAWEB_SHARE=",
      "pipe id " + setup.pipeId + ", suffix \"" + setup.suffix + "\", log root \"" + setup.logRoot + "\"",
      "OK   pipe " + setup.pipeName() + ": answers (process " + std::to_string(GetCurrentProcessId()) +
          " " + exe + ", user " + rig::OwnUserAccount() + " " + rig::OwnUserSid() +
          ": own user); a connect (function 8) was answered with result 1\n",
      "OK   install directory (given with --setup-path; doctor does not write "
      "HKCU\\Software\\dornvik\\VELDA\\Localinformation\\Web \"SetupPath\"): " +
          setup.install + "\\, a readable directory with 2 files\n",
      "OK   log directory " + setup.logRoot + "ADM: exists, writable; errors go to zendarix.1 next, "
          "trace to zendarix.F1 next; ",
      "OK   trace switch VELDA/LOG/MUTEX/TP1: on:",
      "OK   library " + rig::BuildDirectory() + "\\ZENDARIX.DLL: version 1.0.0.0, all 12 exports at their ordinals\n",
      "doctor: all 6 checks passed\n",
  };
  // Each piece is searched for on its own, so the order of the lines is not checked. The pieces
  // that end in "\n" also pin the end of their line; the others leave the rest of it open.
  for (const std::string& line : expected) EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  // The pipe check is one connect with an empty body, nothing else.
  const std::vector<rig::Request> requests = service.requests();
  // Fatal on purpose: with no request recorded, requests[0] below would read past the end of the
  // vector.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].function, 8);
  EXPECT_EQ(requests[0].announcedLength, 0u);
}

TEST(ZxhostDoctor, FailsAPipeServerThatDoesNotAnswer) {
  DoctorSetup setup;
  // The server accepts the connection and then closes it without a reply. The pipe therefore has
  // an owner that doctor can name, which sets this case apart from a pipe nobody serves.
  rig::FakeService service(setup.pipeName(), [](const rig::Request&) { return rig::Reply::Close(); });
  ASSERT_TRUE(service.listening());
  const zxtest::ToolRun run = setup.Doctor();
  // 20 is the exit code when a check fails; a warning under --strict gives 21. The install
  // directory is left to whatever the registry holds, so only the pipe's line is compared.
  EXPECT_EQ(run.exitCode, 20);
  EXPECT_NE(run.out.find("FAIL pipe " + setup.pipeName() + ": served by process " +
                         std::to_string(GetCurrentProcessId()) + " "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(", but no reply came (the connection was closed, or 5 s passed): is that the "
                         "download service?\n"),
            std::string::npos)
      << run.out;
}

// The library's rotation names the file it would write next; doctor writes
// none, not even with the trace switch on (its look at the library must not
// trace a load and unload).
TEST(ZxhostDoctor, NamesTheSecondErrorFileWhenTheFirstIsFull) {
  DoctorSetup setup;
  const std::string first = setup.logRoot + "ADM\\zendarix.1";
  // The file is 10240 - 256 = 9984 bytes long. It counts as full although it is still 256 bytes
  // short of 10240, so the next error must go to zendarix.2.
  ASSERT_TRUE(rig::WriteWholeFile(first, std::string(10240 - 256, 'x')));
  zxtest::ToolRun run;
  {
    // With the switch on, a library that was loaded and unloaded normally would leave a
    // zendarix.F1 behind; the last expectation looks for exactly that file. Nobody serves the pipe
    // here, so the exit code is not checked.
    rig::TraceSwitchScope traceOn(true);
    run = setup.Doctor();
  }
  EXPECT_NE(run.out.find("errors go to zendarix.2 next, trace to zendarix.F1 next"), std::string::npos)
      << run.out;
  EXPECT_FALSE(rig::FileExists(setup.logRoot + "ADM\\zendarix.2"));
  EXPECT_FALSE(rig::FileExists(setup.logRoot + "ADM\\zendarix.F1"));
}

// One row is one test. The table is built before any DoctorSetup exists, so a row holds functions
// that act on the setup later and text with placeholders instead of real paths.
struct BrokenCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores only.
  const char* name;
  // Decides whether the test holds a RegistryScope around both `breakIt` and the doctor run. A row
  // that writes SetupPath must set it.
  bool registry;  // changes the install directory value
  // Breaks the set-up; returns the extra zxhost options.
  std::function<std::vector<std::string>(DoctorSetup&)> breakIt;
  // The FAIL line expected, with {pipe}, {logroot}, {scratch} filled in.
  std::string line;
};

// Replaces the placeholders with this setup's values, for example "{logroot}ADM" with its log root
// followed by "ADM". The tests call it after the row's function has run, so a field changed there
// shows up in the expected text.
std::string Fill(const std::string& text, const DoctorSetup& setup) {
  return zxtest::FillIn(text, {{"{pipe}", setup.pipeName()},
                               {"{logroot}", setup.logRoot},
                               {"{scratch}", setup.scratch},
                               {"{pipeid}", setup.pipeId},
                               {"{suffix}", setup.suffix}});
}

// Changes this process's environment, which the zxhost child receives. nullptr removes the
// variable. The rows that use it also pass --inherit, so that zxhost takes the variable as it
// finds it and publishes no block of its own.
void SetShare(const char* value) { SetEnvironmentVariableA("VELDAWEB_SHARE", value); }

// The two prefixes must stay above the tables: objects at namespace scope in one source file are
// initialized in the order of their definition, and the rows concatenate these strings.
const std::string kInstall = "FAIL install directory (HKCU\\Software\\dornvik\\VELDA\\Localinformation\\Web \"SetupPath\"): ";
// The wording when --setup-path names the directory; `kInstall` is the wording when it comes from
// the registry.
const std::string kGiven =
    "FAIL install directory (given with --setup-path; doctor does not write "
    "HKCU\\Software\\dornvik\\VELDA\\Localinformation\\Web \"SetupPath\"): ";

// A row's text is a fragment of the output, not always a whole line. Where the message goes on
// with something that depends on the system, as after "this process can read: ", the row stops
// short of it.
const BrokenCase kBroken[] = {
    {"VariableNotSet", false,
     [](DoctorSetup&) { SetShare(nullptr); return std::vector<std::string>{"--inherit"}; },
     "FAIL host block (inherited): VELDAWEB_SHARE is not set; the host must publish the block"},
    {"VariableNotEightDigits", false,
     [](DoctorSetup&) { SetShare("ABC"); return std::vector<std::string>{"--inherit"}; },
     "FAIL host block (inherited): VELDAWEB_SHARE must be 8 hexadecimal digits (the mapping handle), not \"ABC\""},
    {"VariableNamesNoMapping", false,
     [](DoctorSetup&) { SetShare("0000FFF0"); return std::vector<std::string>{"--inherit"}; },
     "FAIL host block (inherited): VELDAWEB_SHARE=0000FFF0 names no mapping of 4436 bytes this process can "
     "read: "},
    {"NoServiceOnThePipe", false, [](DoctorSetup&) { return std::vector<std::string>{}; },
     "FAIL pipe {pipe}: no process serves it (File not found (error 2)); start the service (zx_service.exe "
     "--pipe-id {pipeid} --suffix {suffix}), or check the pipe id and suffix\n"},
    {"InstallDirectoryOfAnotherType", true,
     [](DoctorSetup& s) {
       // REG_EXPAND_SZ is type 2, the number in the expected line. The directory itself exists, so
       // the type is the only thing wrong with the value.
       zxtest::SetSetupPathValue(&s.install, REG_EXPAND_SZ);
       return std::vector<std::string>{};
     },
     kInstall + "is of type 2, and the library reads REG_SZ only"},
    {"InstallDirectoryMissing", true,
     [](DoctorSetup& s) { return std::vector<std::string>{"--setup-path", s.scratch + "gone"}; },
     kGiven + "{scratch}gone\\ does not exist"},
    {"InstallDirectoryIsAFile", true,
     [](DoctorSetup& s) { return std::vector<std::string>{"--setup-path", s.install + "\\other.txt"}; },
     kGiven + "{scratch}install\\other.txt\\ is a file, not a directory"},
    {"LogDirectoryMissing", false,
     [](DoctorSetup& s) {
       // RemoveDirectoryA removes only an empty directory, which ADM is at this point, as nothing
       // has been logged yet.
       RemoveDirectoryA((s.logRoot + "ADM").c_str());
       return std::vector<std::string>{};
     },
     "FAIL log directory {logroot}ADM: does not exist, and the library does not create it"},
    {"LogDirectoryIsAFile", false,
     [](DoctorSetup& s) {
       // The directory has to go first, because the file takes its name.
       RemoveDirectoryA((s.logRoot + "ADM").c_str());
       rig::WriteWholeFile(s.logRoot + "ADM", "");
       return std::vector<std::string>{};
     },
     "FAIL log directory {logroot}ADM: is a file, not a directory"},
    {"LogRootTooLong", false,
     [](DoctorSetup& s) {
       // 3 characters for the drive, 240 of 'r' and a closing backslash make 244, one more than
       // the 243 allowed. The folder does not exist either, but the length is what must be
       // reported.
       s.logRoot = "C:\\" + std::string(240, 'r') + "\\";
       return std::vector<std::string>{};
     },
     "FAIL log directory: the log root is 244 characters, and the library keeps no log beyond 243"},
    {"LibraryMissing", false,
     [](DoctorSetup& s) { return std::vector<std::string>{"--dll", s.scratch + "none.dll"}; },
     "FAIL library {scratch}none.dll: not found; build it (./run build) or name it with --dll\n"},
    {"LibraryLacksTheExports", false,
     [](DoctorSetup&) { return std::vector<std::string>{"--dll", "C:\\windows\\system32\\version.dll"}; },
     "FAIL library C:\\windows\\system32\\version.dll: lacks exports: Tx_OleURLConnect, Tx_OleURLFinal, "},
};

// Carries the parameter only. The setup is built in the test body, so each row breaks a fresh one.
class ZxhostDoctorBroken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(ZxhostDoctorBroken, FailsThatCheckAndSaysWhatToDo) {
  DoctorSetup setup;
  zxtest::ToolRun run;
  if (GetParam().registry) {
    // Has to exist before `breakIt` writes the value and to last until doctor has read it.
    zxtest::RegistryScope registry;
    const std::vector<std::string> extra = GetParam().breakIt(setup);
    run = setup.Doctor(extra);
  } else {
    const std::vector<std::string> extra = GetParam().breakIt(setup);
    run = setup.Doctor(extra);
  }
  // None of these rows starts a service, so the pipe check fails beside the one under test. That
  // is why the test looks for the row's own line and for the summary's ending, and not for a
  // number of failures.
  EXPECT_EQ(run.exitCode, 20) << run.out << run.err;
  EXPECT_NE(run.out.find(Fill(GetParam().line, setup)), std::string::npos)
      << Fill(GetParam().line, setup) << "\n---\n" << run.out;
  EXPECT_NE(run.out.find(" checks failed\n"), std::string::npos) << run.out;
}

// The lambda names each test after its row instead of its index, as in
// FailsThatCheckAndSaysWhatToDo/VariableNotSet, so inserting a row does not rename the others.
INSTANTIATE_TEST_SUITE_P(Doctor, ZxhostDoctorBroken, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<BrokenCase>& c) { return c.param.name; });

// ---- Optional parts warn; --strict fails on warnings ---------------------------

constexpr char kSetupKey[] = "Software\\dornvik\\VELDA\\Localinformation\\Web";

// The install directory value, or "(none)".
std::string SetupPathValue() {
  char value[2048];
  DWORD size = sizeof(value);
  DWORD type = 0;
  HKEY key;
  // A missing key reads differently from a missing value, so a comparison of two results also
  // notices a key that was created in between.
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kSetupKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return "(no key)";
  const LONG rc = RegQueryValueExA(key, "SetupPath", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  // Any failed query gives "(none)", also one for a value that does not fit the 2048 bytes.
  return rc == ERROR_SUCCESS ? std::string(value) : "(none)";
}

struct WarnCase {
  const char* name;
  // Rows come in pairs that differ in this flag: the same warning gives exit code 0 without
  // --strict and 21 with it, and another summary line.
  bool strict;
  bool runTimeHost;  // this test process loads the library, then publishes the block
  // Runs inside the test's RegistryScope, so it may delete the key or write the value.
  std::function<void(DoctorSetup&)> prepare;
  std::string line;     // the WARN line, {…} filled in
  int exitCode;
  std::string verdict;  // the summary line
};

const std::string kWarnInstall = "WARN install directory (HKCU\\Software\\dornvik\\VELDA\\Localinformation\\Web \"SetupPath\"): ";
// The common end of both install directory warnings, up to the line break, so those two lines are
// pinned completely.
const std::string kWithout = "; without it Tx_URLGetEtcFile asks the service for every file (a host that never "
                             "calls it needs none; zxhost --setup-path DIR sets it)\n";
// Starts in the middle of the line; what doctor prints before the library's name is not checked.
const std::string kRunTimeHost =
    "ZENDARIX.DLL loaded, loaded at run time: the library keeps its log only if the block was there before "
    "LoadLibrary, and doctor cannot see that order (the block did not come from a launcher that still runs)\n";

// The rows with a host that has loaded the library expect 7 checks, the others 6: the look at the
// running host is a check of its own. Those rows set a valid install directory so that it does not
// add a second warning.
const WarnCase kWarnCases[] = {
    {"InstallKeyMissing", false, false,
     [](DoctorSetup&) { RegDeleteKeyA(HKEY_CURRENT_USER, kSetupKey); },
     kWarnInstall + "the key does not exist" + kWithout, 0,
     "doctor: all 6 checks passed, 1 with a warning (--strict fails on warnings)\n"},
    {"InstallValueNotSet", false, false, [](DoctorSetup&) { zxtest::SetSetupPathValue(nullptr); },
     kWarnInstall + "not set" + kWithout, 0,
     "doctor: all 6 checks passed, 1 with a warning (--strict fails on warnings)\n"},
    {"InstallValueNotSetStrict", true, false, [](DoctorSetup&) { zxtest::SetSetupPathValue(nullptr); },
     kWarnInstall + "not set" + kWithout, 21,
     "doctor: 1 of 6 checks warned, and --strict fails on warnings\n"},
    {"HostLoadedAtRunTime", false, true, [](DoctorSetup& s) { zxtest::SetSetupPathValue(&s.install); },
     kRunTimeHost, 0, "doctor: all 7 checks passed, 1 with a warning (--strict fails on warnings)\n"},
    {"HostLoadedAtRunTimeStrict", true, true, [](DoctorSetup& s) { zxtest::SetSetupPathValue(&s.install); },
     kRunTimeHost, 21, "doctor: 1 of 7 checks warned, and --strict fails on warnings\n"},
};

class ZxhostDoctorWarns : public ::testing::TestWithParam<WarnCase> {};

TEST_P(ZxhostDoctorWarns, PassesWithAWarningUnlessStrict) {
  DoctorSetup setup;
  // Answers the connect so that the pipe check passes and the row's warning is the only thing left
  // to report. A failed check would give 20 and hide the difference between 0 and 21.
  rig::FakeService service(setup.pipeName(), [](const rig::Request&) {
    return rig::Reply::Normal(rig::Le32s({1}));
  });
  ASSERT_TRUE(service.listening());
  std::vector<std::string> args;
  if (GetParam().strict) args.push_back("--strict");
  zxtest::ToolRun run;
  {
    // Taken before `prepare`, which changes the registry, and held until doctor has finished.
    zxtest::RegistryScope registry;
    rig::TraceSwitchScope guard(false);
    GetParam().prepare(setup);
    if (GetParam().runTimeHost) {
      // The variable must be gone before the library is loaded. The order made here, first the
      // load and then the block, is the one the warning is about.
      SetEnvironmentVariableA("VELDAWEB_SHARE", nullptr);
      HMODULE library = LoadLibraryA((rig::BuildDirectory() + "\\ZENDARIX.DLL").c_str());
      ASSERT_NE(library, nullptr);
      // The pipe id is text in hexadecimal, hence base 16; read as decimal it would give the block
      // another pipe than the one the fake service listens on.
      HANDLE block = ZendarixPublishHostBlock(strtoul(setup.pipeId.c_str(), nullptr, 16), setup.suffix.c_str(),
                                              setup.logRoot.c_str());
      ASSERT_NE(block, nullptr);
      // --strict belongs to doctor and follows the command, while --inherit belongs to zxhost and
      // precedes it: the result is --inherit doctor --strict. DoctorSetup::Doctor puts its options
      // before the command, so it is not used in this test.
      args.insert(args.begin(), {"--inherit", "doctor"});
      // RunTool is called directly because setup.Zxhost would have zxhost publish a block, and
      // doctor is to find the one of this process.
      run = zxtest::RunTool("zxhost.exe", args);
      // The block and the library must outlive the run: doctor inspects this process while it
      // waits, and closing the last handle would destroy the mapping.
      CloseHandle(block);
      FreeLibrary(library);
    } else {
      args.insert(args.begin(), "doctor");
      run = setup.Zxhost(args);
    }
  }
  EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.out << run.err;
  EXPECT_NE(run.out.find(Fill(GetParam().line, setup)), std::string::npos) << GetParam().line << "\n---\n" << run.out;
  EXPECT_NE(run.out.find(GetParam().verdict), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Doctor, ZxhostDoctorWarns, ::testing::ValuesIn(kWarnCases),
                         [](const ::testing::TestParamInfo<WarnCase>& c) { return c.param.name; });

// Doctor only looks: with --setup-path it checks the folder given and
// leaves the registry value as it was (absent, or another folder).
TEST(ZxhostDoctor, ChecksTheGivenInstallDirectoryAndWritesNoRegistryValue) {
  DoctorSetup setup;
  const std::string other = setup.scratch + "other";
  CreateDirectoryA(other.c_str(), nullptr);
  zxtest::RegistryScope registry;
  // Two rounds, first with the value absent and then with it naming another folder. The cast gives
  // both elements of the list the same type, which a bare nullptr would not.
  for (const std::string* before : {static_cast<const std::string*>(nullptr), &other}) {
    zxtest::SetSetupPathValue(before);
    // Read back after the round's value was set, so the comparisons below are with what is really
    // stored.
    const std::string was = SetupPathValue();
    const zxtest::ToolRun given = setup.Doctor({"--setup-path", setup.install});
    EXPECT_NE(given.out.find("OK   install directory (given with --setup-path; doctor does not write "
                             "HKCU\\Software\\dornvik\\VELDA\\Localinformation\\Web \"SetupPath\"): " +
                             setup.install + "\\, a readable directory with 2 files\n"),
              std::string::npos)
        << given.out;
    EXPECT_EQ(SetupPathValue(), was);
    // The failing path is tried as well, since a directory that does not exist must not reach the
    // registry either.
    const zxtest::ToolRun gone = setup.Doctor({"--setup-path", setup.scratch + "gone"});
    EXPECT_NE(gone.out.find(kGiven + setup.scratch + "gone\\ does not exist"), std::string::npos) << gone.out;
    EXPECT_EQ(SetupPathValue(), was);
  }
  zxtest::SetSetupPathValue(nullptr);
}

// A block of this process (pipe id 00ABCDEF, the setup's log root, `suffix`)
// in a mapping that children inherit or not, named by VELDAWEB_SHARE as
// `digits` (16 bytes); the caller closes `*mapping`.
void PublishBlock(const std::string& logRoot, const char* suffix, bool inheritable,
                  HANDLE* mapping, char* digits) {
  // The TRUE makes the handle inheritable; the null descriptor leaves the default access rights.
  // Without these attributes CreateFileMappingA returns a handle that no child gets.
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  *mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, inheritable ? &inherit : nullptr,
                                PAGE_READWRITE, 0, 4436, nullptr);
  // A fatal assertion only leaves this function, and it needs a void return type. That is why the
  // results come back through pointers and the callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_NE(*mapping, nullptr);
  // The braces zero the block, so fields that are not set below are zero and not leftovers of the
  // stack.
  ZendarixHostBlock block{};
  block.pipeId = 0x00ABCDEF;
  snprintf(block.logRoot, sizeof(block.logRoot), "%s", logRoot.c_str());
  snprintf(block.pipeSuffix, sizeof(block.pipeSuffix), "%s", suffix);
  void* view = MapViewOfFile(*mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(block));
  ASSERT_NE(view, nullptr);
  memcpy(view, &block, sizeof(block));
  // The content stays after the view is gone, as long as the caller keeps the mapping's handle
  // open.
  UnmapViewOfFile(view);
  // The handle's value as 8 hexadecimal digits, so 0x1A4 becomes "000001A4". With the closing zero
  // that is 9 of the 16 bytes. Windows handles carry no more than 32 significant bits, so the cast
  // loses nothing.
  snprintf(digits, 16, "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(*mapping)));
  SetShare(digits);
}

// A host that publishes the block itself hands it to doctor through
// inheritance.
TEST(ZxhostDoctor, ReadsAnInheritedHostBlock) {
  DoctorSetup setup;
  HANDLE mapping = nullptr;
  char digits[16];
  ASSERT_NO_FATAL_FAILURE(PublishBlock(setup.logRoot, "inherited", true, &mapping, digits));
  // No pipe id, suffix or log root is given, so what doctor prints about them can only come from
  // the block.
  const zxtest::ToolRun run = zxtest::RunTool("zxhost.exe", {"--inherit", "doctor"});
  CloseHandle(mapping);
  EXPECT_NE(run.out.find("OK   host block (inherited): VELDAWEB_SHARE=" + std::string(digits) +
                         " names a readable mapping of 4436 bytes: pipe id 00ABCDEF, suffix \"inherited\""),
            std::string::npos)
      << run.out;
  // Nobody serves this pipe, and the failure is wanted: its name shows that doctor went on to use
  // the id and suffix it read from the block.
  EXPECT_NE(run.out.find("FAIL pipe \\\\.\\pipe\\VELDA_FIFDL_PIPE_00ABCDEF_inherited: no process serves it"),
            std::string::npos)
      << run.out;
}

// A host whose mapping is not inheritable has a block its library reads;
// doctor, its child, reads it out of the host and says why it had to.
TEST(ZxhostDoctor, ReadsTheHostsOwnBlockWhenItsMappingIsNotInheritable) {
  DoctorSetup setup;
  HANDLE mapping = nullptr;
  char digits[16];
  // With `false` the child has no such handle, and the digits mean something only inside this
  // process. Doctor has to open its parent to get at the block.
  ASSERT_NO_FATAL_FAILURE(PublishBlock(setup.logRoot, "own", false, &mapping, digits));
  const zxtest::ToolRun run = zxtest::RunTool("zxhost.exe", {"--inherit", "doctor"});
  // Closed only after the run, because doctor reads the block through this process's handle.
  CloseHandle(mapping);
  char exe[MAX_PATH];
  GetModuleFileNameA(nullptr, exe, sizeof(exe));
  EXPECT_NE(run.out.find("OK   host block (the host's own, read out of process " +
                         std::to_string(GetCurrentProcessId()) + " (" + exe +
                         "): its mapping is not inheritable, which its library does not need, but a child "
                         "of the host gets no block): VELDAWEB_SHARE=" + digits +
                         " names a readable mapping of 4436 bytes: pipe id 00ABCDEF, suffix \"own\""),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("FAIL pipe \\\\.\\pipe\\VELDA_FIFDL_PIPE_00ABCDEF_own: no process serves it"),
            std::string::npos)
      << run.out;
}

// ---- What the logs hold -------------------------------------------------------

// The output from `from` on, each timestamp replaced by "T".
std::string TailFrom(const std::string& out, const std::string& from) {
  // When the marker is missing the whole output comes back behind a note, so the failed comparison
  // shows what was printed.
  const size_t at = out.find(from);
  if (at == std::string::npos) return "(no \"" + from + "\" in the output)\n" + out;
  return std::regex_replace(out.substr(at), std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"), "T");
}

// Every file of the log directory and its bytes.
std::string LogDirectorySnapshot(const std::string& directory) {
  std::string snapshot;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((directory + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return snapshot;
  do {
    // Also skips the entries "." and "..", which every search in a folder returns.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    std::string bytes;
    rig::ReadWholeFile(directory + "\\" + found.cFileName, &bytes);
    // Names go in beside the contents, so a file that was added, removed or renamed changes the
    // snapshot as much as one that was written to.
    snapshot += std::string(found.cFileName) + ": " + bytes + "\n";
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return snapshot;
}

// A host's calls went wrong earlier (the library wrote a failure chain and
// traced both exchanges); doctor, every check passing, ends with them in
// words, keeps its exit code 0 and leaves the logs as they were.
TEST(ZxhostDoctor, EndsWithTheLatestFailuresAndExchangesOfTheLog) {
  DoctorSetup setup;
  rig::FakeService service(setup.pipeName(), [](const rig::Request&) {
    return rig::Reply::Normal(rig::Le32s({1}));
  });
  ASSERT_TRUE(service.listening());
  zxtest::ToolRun run;
  std::string before;
  {
    zxtest::RegistryScope registry;
    // Holds the switch off around all three runs; the first two turn tracing on for themselves
    // with --trace.
    rig::TraceSwitchScope guard(false);
    // The first exchange: the fake service answers it, so the trace holds a complete one.
    const zxtest::ToolRun connect = setup.Zxhost({"--trace", "connect"});
    ASSERT_EQ(connect.exitCode, 0) << connect.out << connect.err;
    // The same log root, a pipe nobody serves.
    const zxtest::ToolRun getData = zxtest::RunTool(
        "zxhost.exe", {"--pipe-id", setup.pipeId, "--suffix", "none" + setup.suffix, "--log-root",
                       setup.logRoot, "--trace", "get-data", "readme.txt", "-o", setup.scratch + "out"});
    // The suffix with "none" in front names a pipe without a server, so this call fails before
    // anything is sent. It leaves the one failure in the error log and the second, unfinished
    // exchange in the trace.
    ASSERT_EQ(getData.exitCode, 13) << getData.out << getData.err;
    // Taken after both calls and before doctor, so any difference found at the end is doctor's
    // doing.
    before = LogDirectorySnapshot(setup.logRoot + "ADM");
    run = setup.Doctor({"--setup-path", setup.install});
  }
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // Compares everything from the summary to the end of the output, so extra text after the last
  // exchange fails the test too. The older exchange comes first.
  EXPECT_EQ(TailFrom(run.out, "doctor: all 6 checks passed\n"),
            "doctor: all 6 checks passed\n"
            "\n"
            "logs in " + setup.logRoot + "ADM (zxlog errors DIR, zxlog trace DIR show them whole):\n"
            "1 failure:\n"
            "  T  Tx_URLGetDataFile failed: waiting for the pipe failed: ERROR_FILE_NOT_FOUND, the service is not running\n"
            "2 exchanges:\n"
            "  T  function 8 Tx_OleURLConnect -> result 1; complete\n"
            "  T  function 2 Tx_URLGetDataFile; stopped before the pipe was open\n");
  EXPECT_EQ(LogDirectorySnapshot(setup.logRoot + "ADM"), before);
}

struct LogsCase {
  const char* name;
  // Prepares the log directory; returns the extra zxhost options.
  std::function<std::vector<std::string>(DoctorSetup&)> prepare;
  // Compared with the very end of the output, unlike the fragments of the other tables, so nothing
  // may follow it.
  std::string ending;  // what the output ends with, {logroot} filled in
};

// The rows keep three states apart: no log file ("there is no error log"), a file without entries
// ("holds none"), and content that could not be read, which is counted in stretches.
const LogsCase kLogCases[] = {
    {"EmptyLogDirectory", [](DoctorSetup&) { return std::vector<std::string>{}; },
     "\nlogs in {logroot}ADM (zxlog errors DIR, zxlog trace DIR show them whole):\n"
     "no failures: there is no error log (the library writes zendarix.1 at the first failure)\n"
     "no exchanges: there is no trace log (the library writes one only while the trace switch is on)\n"},
    {"DamagedErrorLogEmptyTrace",
     [](DoctorSetup& s) {
       // One unreadable line makes one stretch. The empty trace beside it has no stretch, as there
       // is nothing in it to misread.
       rig::WriteWholeFile(s.logRoot + "ADM\\zendarix.1", "this is no log line\r\n");
       rig::WriteWholeFile(s.logRoot + "ADM\\zendarix.F1", "");
       return std::vector<std::string>{};
     },
     "no failures: the error log holds none\n"
     "  and 1 stretch of the error log that could not be read\n"
     "no exchanges: the trace log holds none\n"},
    // A log folder someone hostile prepared: files of 1 GiB are read in
    // pieces, a directory is named and never read.
    {"SparseLogsOfOneGiB",
     [](DoctorSetup& s) {
       for (const char* name : {"ADM\\zendarix.1", "ADM\\zendarix.F1"}) {
         HANDLE file = CreateFileA((s.logRoot + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
         LARGE_INTEGER size;
         // 2^30 = 1,073,741,824 bytes. Moving the file pointer there and setting the end of the
         // file gives the length without writing the content, which reads as zeros. The whole of
         // it must count as a single stretch.
         size.QuadPart = LONGLONG{1} << 30;
         SetFilePointerEx(file, size, nullptr, FILE_BEGIN);
         SetEndOfFile(file);
         CloseHandle(file);
       }
       return std::vector<std::string>{};
     },
     "no failures: the error log holds none\n"
     "  and 1 stretch of the error log that could not be read\n"
     "no exchanges: the trace log holds none\n"
     "  and 1 stretch of the trace log that could not be read\n"},
    {"ErrorLogIsADirectory",
     [](DoctorSetup& s) {
       // A directory takes the place of the first error log. Doctor must still finish both
       // summaries and name the obstacle after them.
       CreateDirectoryA((s.logRoot + "ADM\\zendarix.1").c_str(), nullptr);
       return std::vector<std::string>{};
     },
     "no failures: the error log holds none\n"
     "no exchanges: there is no trace log (the library writes one only while the trace switch is on)\n"
     "  {logroot}ADM\\zendarix.1: a directory, not a log file: it was not read; move it away\n"},
    {"NoLogDirectory",
     [](DoctorSetup& s) {
       // With no directory there is nothing to say about errors and exchanges separately, so one
       // line replaces both.
       RemoveDirectoryA((s.logRoot + "ADM").c_str());
       return std::vector<std::string>{};
     },
     " checks failed\n\nlogs: none, there is no log directory {logroot}ADM\n"},
    {"NoHostBlock",
     [](DoctorSetup&) {
       // The log directory exists on disk, but doctor learns its path from the block only, so
       // without a block it cannot look there.
       SetEnvironmentVariableA("VELDAWEB_SHARE", nullptr);
       return std::vector<std::string>{"--inherit"};
     },
     " checks failed\n\nlogs: not read, there is no host block to name the log directory\n"},
};

class ZxhostDoctorLogs : public ::testing::TestWithParam<LogsCase> {};

// Absent, empty or unreadable logs are said plainly; the verdict stays the
// checks' own (here the pipe's failure: nobody serves it).
TEST_P(ZxhostDoctorLogs, SaysWhatTheLogDirectoryHolds) {
  DoctorSetup setup;
  const std::vector<std::string> extra = GetParam().prepare(setup);
  const zxtest::ToolRun run = setup.Doctor(extra);
  EXPECT_EQ(run.exitCode, 20) << run.out << run.err;
  const std::string ending = Fill(GetParam().ending, setup);
  // Guards the subtraction below: with an output shorter than `ending` the unsigned difference
  // would wrap to a huge number and substr would throw.
  ASSERT_GE(run.out.size(), ending.size()) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - ending.size()), ending) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Doctor, ZxhostDoctorLogs, ::testing::ValuesIn(kLogCases),
                         [](const ::testing::TestParamInfo<LogsCase>& c) { return c.param.name; });

}  // namespace
