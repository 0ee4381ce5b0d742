// The service program's wrapper of the service control manager under
// Wine's real one: zx_service_probe.exe (service_probe.cpp, built from the
// wrapper) registered, started, looked at, stopped and removed through the
// wrapper's verbs, cross-checked with the system's sc.exe; a start that
// fails; the recovery asked for. Each service is named after this process
// and test, so tests running at the same time never meet; this test
// process is an ordinary Wine process and keeps the prefix's server (and
// with it the service) alive while it runs.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "rig/host_fixture.h"
#include "rig/iat_patch.h"
#include "service/rotating_log.h"
#include "service/service_control.h"

namespace {

using namespace zxservice;

constexpr uint32_t kWaitMs = 30000;
constexpr char kNamePrefix[] = "zx_probe_";

std::string ProbePath() { return rig::BuildDirectory() + "\\zx_service_probe.exe"; }

// Services of test processes that are gone (a crashed run) are removed
// before a test registers its own; those of live processes are left alone.
void RemoveLeftovers() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (manager == nullptr) return;
  std::vector<BYTE> buffer(64 * 1024);
  DWORD needed = 0, count = 0, resume = 0;
  std::vector<std::string> gone;
  if (EnumServicesStatusExA(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
                            static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr)) {
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSA*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      const std::string name = entries[i].lpServiceName;
      if (name.compare(0, sizeof(kNamePrefix) - 1, kNamePrefix) != 0) continue;
      const DWORD owner = strtoul(name.c_str() + sizeof(kNamePrefix) - 1, nullptr, 10);
      HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, owner);
      if (process == nullptr) {
        gone.push_back(name);
      } else {
        CloseHandle(process);
      }
    }
  }
  CloseServiceHandle(manager);
  for (const std::string& name : gone) UninstallService(name, kWaitMs);
}

// A service of this test: a name of its own, a log in the scratch folder;
// removed at the end whatever happened.
class ProbeService {
 public:
  explicit ProbeService(const char* tag) {
    RemoveLeftovers();
    name_ = kNamePrefix + std::to_string(GetCurrentProcessId()) + "_" + tag;
    log_ = env_.scratch() + "probe.log";
  }
  ~ProbeService() { UninstallService(name_, kWaitMs); }

  ServiceRegistration Registration(const std::vector<std::string>& more = {}) const {
    ServiceRegistration registration;
    registration.name = name_;
    registration.autoStart = false;
    registration.program = ProbePath();
    registration.arguments = {"--name", name_, "--log", log_};
    registration.arguments.insert(registration.arguments.end(), more.begin(), more.end());
    return registration;
  }
  ServiceState State() const {
    ServiceState state;
    ControlOutcome failure;
    EXPECT_TRUE(QueryInstalled(name_, &state, &failure)) << failure.text;
    return state;
  }
  // The probe's log, without the time stamps.
  std::vector<std::string> LogTexts() const {
    std::string bytes;
    std::vector<std::string> texts;
    if (!rig::ReadWholeFile(log_, &bytes)) return texts;
    size_t at = 0;
    while (at < bytes.size()) {
      const size_t end = bytes.find("\r\n", at);
      if (end == std::string::npos) break;
      texts.push_back(bytes.substr(at + 24, end - at - 24));  // "YYYY-MM-DD hh:mm:ss.mmm "
      at = end + 2;
    }
    return texts;
  }
  const std::string& name() const { return name_; }
  const std::string& log() const { return log_; }

 private:
  rig::HostEnvironment env_;
  std::string name_, log_;
};

// The system's sc.exe: its exit code and what it printed.
struct ScRun {
  int exitCode = -1;
  std::string out;
};
ScRun Sc(const std::string& arguments, const std::string& scratchFile) {
  ScRun run;
  run.exitCode = rig::RunCapturing("sc.exe " + arguments, scratchFile, &run.out, kWaitMs);
  return run;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

TEST(ServiceControl, InstallStartStatusStopUninstallUnderTheControlManager) {
  ProbeService probe("life");
  const ServiceRegistration registration = probe.Registration();
  const ControlOutcome installed = InstallService(registration);
  ASSERT_EQ(installed.exit, kControlOk) << installed.text;
  EXPECT_EQ(installed.text, "registered service " + probe.name() +
                                ": starts when asked, as LocalSystem, command line " +
                                ServiceCommandLine(ProbePath(), registration.arguments));

  ServiceState state = probe.State();
  EXPECT_TRUE(state.registered);
  EXPECT_EQ(state.state, kServiceStopped);
  EXPECT_FALSE(state.autoStart);
  EXPECT_EQ(state.account, "LocalSystem");
  EXPECT_EQ(state.commandLine, ServiceCommandLine(ProbePath(), registration.arguments));
  EXPECT_EQ(state.description, "Answers ZENDARIX.DLL's pipe and downloads for its hosts (zx_service.exe).");
  const std::string scOut = probe.log() + ".sc";
  ScRun sc = Sc("query " + probe.name(), scOut);
  EXPECT_EQ(sc.exitCode, 0);
  EXPECT_NE(sc.out.find("STOPPED"), std::string::npos) << sc.out;

  const ControlOutcome started = StartInstalled(probe.name(), kWaitMs);
  ASSERT_EQ(started.exit, kControlOk) << started.text;
  state = probe.State();
  EXPECT_EQ(state.state, kServiceRunning);
  ASSERT_NE(state.processId, 0u);
  EXPECT_FALSE(state.processEnded);
  EXPECT_EQ(started.text, "service " + probe.name() + " runs (process " + std::to_string(state.processId) + ")");
  EXPECT_EQ(ServiceStateLines(probe.name(), state)[0],
            "service " + probe.name() + ": running (process " + std::to_string(state.processId) + ")");
  sc = Sc("query " + probe.name(), scOut);
  EXPECT_NE(sc.out.find("RUNNING"), std::string::npos) << sc.out;
  // Started again: it runs already, which is what was asked.
  EXPECT_EQ(StartInstalled(probe.name(), kWaitMs).exit, kControlOk);

  const ControlOutcome stopped = StopInstalled(probe.name(), kWaitMs);
  ASSERT_EQ(stopped.exit, kControlOk) << stopped.text;
  EXPECT_EQ(stopped.text, "stopped service " + probe.name());
  EXPECT_TRUE(stopped.notes.empty());
  state = probe.State();
  EXPECT_EQ(state.state, kServiceStopped);
  EXPECT_EQ(state.win32ExitCode, 0u);
  // Stopped again: nothing runs (exit 1, as `stop` with no service today).
  EXPECT_EQ(StopInstalled(probe.name(), kWaitMs).exit, kControlNotRunning);

  // What the service did, from its log: the control manager gave it the
  // system folder as its current folder, and the stop took the program's
  // stop path.
  const std::vector<std::string> log = probe.LogTexts();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0].substr(0, 36), "start step 1: current folder C:\\wind") << log[0];
  EXPECT_EQ(log[1], "start step 2");
  EXPECT_EQ(log[2], "running");
  EXPECT_EQ(log[3], "service " + probe.name() + ": asked to stop by the service control manager");
  EXPECT_EQ(log[4], "stopped cleanly");

  const ControlOutcome removed = UninstallService(probe.name(), kWaitMs);
  EXPECT_EQ(removed.exit, kControlOk) << removed.text;
  EXPECT_EQ(removed.text, "removed service " + probe.name());
  EXPECT_FALSE(probe.State().registered);
  sc = Sc("query " + probe.name(), scOut);
  EXPECT_EQ(sc.exitCode, 1) << sc.out;  // Wine's sc: an unknown name is 1, and says nothing
  EXPECT_EQ(UninstallService(probe.name(), kWaitMs).exit, kControlNotInstalled);
}

TEST(ServiceControl, AStartThatFailsIsReportedWithItsExitCodeAndWrittenWithItsReason) {
  ProbeService probe("fail");
  ASSERT_EQ(InstallService(probe.Registration({"--fail", "2"})).exit, kControlOk);
  const ControlOutcome started = StartInstalled(probe.name(), kWaitMs);
  EXPECT_EQ(started.exit, kControlStartFailed);
  EXPECT_EQ(started.text, "service " + probe.name() + " stopped while starting: exit code 2; its log says why");
  const ServiceState state = probe.State();
  EXPECT_EQ(state.state, kServiceStopped);
  EXPECT_EQ(state.win32ExitCode, kErrorServiceSpecific);
  EXPECT_EQ(state.specificExitCode, 2u);
  EXPECT_EQ(ServiceStateLines(probe.name(), state)[0], "service " + probe.name() + ": stopped, exit code 2");
  const std::vector<std::string> log = probe.LogTexts();
  EXPECT_TRUE(Has(log, "service " + probe.name() +
                           ": did not start: exit code 2: the probe was told to fail (--fail 2)"))
      << testing::PrintToString(log);
  EXPECT_FALSE(Has(log, "running"));
  const ScRun sc = Sc("query " + probe.name(), probe.log() + ".sc");
  EXPECT_NE(sc.out.find("1066"), std::string::npos) << sc.out;
}

// What the wrapper asks of ChangeServiceConfig2A, recorded on its way to
// the system.
struct AskedRecovery {
  bool actions = false;
  DWORD resetSeconds = 0;
  std::vector<std::pair<DWORD, DWORD>> steps;
  bool flag = false;
  BOOL onNonCrash = FALSE;
};
AskedRecovery g_asked;
void* g_changeConfig2 = nullptr;
BOOL WINAPI RecordingChangeServiceConfig2A(SC_HANDLE service, DWORD level, LPVOID info) {
  if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
    const auto* f = static_cast<const SERVICE_FAILURE_ACTIONSA*>(info);
    g_asked.actions = true;
    g_asked.resetSeconds = f->dwResetPeriod;
    for (DWORD i = 0; i < f->cActions; ++i)
      g_asked.steps.emplace_back(f->lpsaActions[i].Type, f->lpsaActions[i].Delay);
  } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
    g_asked.flag = true;
    g_asked.onNonCrash = static_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures;
  }
  return reinterpret_cast<decltype(&ChangeServiceConfig2A)>(g_changeConfig2)(service, level, info);
}

TEST(ServiceControl, RestartAfterFailureIsAskedForAndReadBack) {
  ProbeService probe("recovery");
  ServiceRegistration registration = probe.Registration();
  registration.autoStart = true;
  ControlOutcome installed;
  {
    rig::ImportPatch record(GetModuleHandleA(nullptr), "ADVAPI32.dll", "ChangeServiceConfig2A",
                            reinterpret_cast<void*>(&RecordingChangeServiceConfig2A));
    ASSERT_TRUE(record.active());
    g_changeConfig2 = record.original();
    installed = InstallService(registration);
  }
  ASSERT_EQ(installed.exit, kControlOk) << installed.text;
  // Taken out of automatic start at once: an automatic service of the test
  // prefix would start with every later server of the prefix.
  EXPECT_TRUE(probe.State().autoStart);
  EXPECT_EQ(UninstallService(probe.name(), kWaitMs).exit, kControlOk);

  EXPECT_TRUE(g_asked.actions);
  EXPECT_EQ(g_asked.resetSeconds, 86400u);
  const std::vector<std::pair<DWORD, DWORD>> restarts{
      {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
  EXPECT_EQ(g_asked.steps, restarts);
  EXPECT_TRUE(g_asked.flag);
  EXPECT_EQ(g_asked.onNonCrash, TRUE);
}

TEST(ServiceControl, WhatTheControlManagerKeepsOfTheRecovery) {
  // On Windows the actions come back as asked; Wine 8 takes them without an
  // error and keeps none (QueryServiceConfig2 knows no such level), and
  // refuses the flag, which the install says in notes.
  ProbeService probe("kept");
  const ControlOutcome installed = InstallService(probe.Registration());
  ASSERT_EQ(installed.exit, kControlOk) << installed.text;
  RecoveryRead read;
  ControlOutcome failure;
  ASSERT_TRUE(QueryRecovery(probe.name(), &read, &failure)) << failure.text;
  const std::string mismatch = RecoveryMismatch(RecoveryPlan{}, read);
  if (read.actionsKept) {
    EXPECT_EQ(mismatch, "");
    EXPECT_TRUE(installed.notes.empty()) << testing::PrintToString(installed.notes);
  } else {
    EXPECT_FALSE(read.flagKept);
    EXPECT_EQ(installed.notes,
              (std::vector<std::string>{
                  "the failure-actions flag was not kept: the service control manager does not "
                  "take it (error 87, ERROR_INVALID_PARAMETER)",
                  "the service control manager keeps no recovery actions (they cannot be read "
                  "back): a service that fails is not restarted"}));
  }
}

TEST(ServiceControl, EachVerbSaysWhyItCannot) {
  ProbeService probe("verbs");
  const std::string none = probe.name() + "_none";
  EXPECT_EQ(StartInstalled(none, kWaitMs).exit, kControlNotInstalled);
  const ControlOutcome stopNone = StopInstalled(none, kWaitMs);
  EXPECT_EQ(stopNone.exit, kControlNotInstalled);
  EXPECT_EQ(stopNone.text, "service " + none + ": no service of that name is registered (error 1060, "
                                               "ERROR_SERVICE_DOES_NOT_EXIST)");
  EXPECT_EQ(UninstallService(none, kWaitMs).exit, kControlNotInstalled);
  ServiceState state;
  ControlOutcome failure;
  EXPECT_TRUE(QueryInstalled(none, &state, &failure));
  EXPECT_FALSE(state.registered);

  ServiceRegistration bad = probe.Registration();
  bad.name = "a\\b";
  EXPECT_EQ(InstallService(bad).exit, kControlUsage);
  EXPECT_EQ(StartInstalled("a/b", kWaitMs).exit, kControlUsage);

  ASSERT_EQ(InstallService(probe.Registration()).exit, kControlOk);
  const ControlOutcome again = InstallService(probe.Registration());
  EXPECT_EQ(again.exit, kControlExists);
  EXPECT_EQ(again.text, "cannot register service " + probe.name() +
                            ": a service of that name is registered already (error 1073, "
                            "ERROR_SERVICE_EXISTS)");
}

TEST(ServiceControl, AProgramStartedByHandIsNoService) {
  rig::HostEnvironment env;
  std::string command = "\"" + ProbePath() + "\" --name zx_probe_by_hand --log \"" + env.scratch() + "p.log\"";
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, kWaitMs), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, static_cast<DWORD>(kNotStartedAsService));
}

}  // namespace
