// The service under the service control manager, its pure rules: the order
// of its reports, what a control does, the recovery read back, the verbs'
// waits, which way `stop` goes and what `status` ends with.
#include <gtest/gtest.h>

#include "service/command_line.h"
#include "service/service_control_rules.h"

namespace {

using namespace zxservice;

struct Seen {
  uint32_t state, accepted, checkPoint, waitHint, win32, specific;
};
void ExpectReport(const StatusReport& r, const Seen& e, int step) {
  EXPECT_EQ(r.state, e.state) << "step " << step;
  EXPECT_EQ(r.controlsAccepted, e.accepted) << "step " << step;
  EXPECT_EQ(r.checkPoint, e.checkPoint) << "step " << step;
  EXPECT_EQ(r.waitHint, e.waitHint) << "step " << step;
  EXPECT_EQ(r.win32ExitCode, e.win32) << "step " << step;
  EXPECT_EQ(r.specificExitCode, e.specific) << "step " << step;
}

constexpr uint32_t kAccepts = kAcceptStop | kAcceptShutdown;

TEST(ServiceStatusSequence, StartRunStopWithCheckpointsAndHints) {
  StatusSequence q;
  const StatusReport reports[] = {q.StartStep(10000), q.StartStep(3000), q.StartStep(2000),
                                  q.Running(),        q.StopStep(10000), q.StopStep(5000),
                                  q.Stopped(0)};
  const Seen expected[] = {
      {kServiceStartPending, 0, 1, 10000, 0, 0}, {kServiceStartPending, 0, 2, 3000, 0, 0},
      {kServiceStartPending, 0, 3, 2000, 0, 0},  {kServiceRunning, kAccepts, 0, 0, 0, 0},
      {kServiceStopPending, 0, 1, 10000, 0, 0},  {kServiceStopPending, 0, 2, 5000, 0, 0},
      {kServiceStopped, 0, 0, 0, 0, 0},
  };
  for (int i = 0; i < 7; ++i) ExpectReport(reports[i], expected[i], i);
}

TEST(ServiceStatusSequence, NeverGoesBackOnceTheStopHasBegun) {
  // The control handler's stop can come between the program's own steps.
  StatusSequence q;
  q.StartStep(10000);
  q.Running();
  ExpectReport(q.StopStep(10000), {kServiceStopPending, 0, 1, 10000, 0, 0}, 0);
  ExpectReport(q.StartStep(3000), {kServiceStopPending, 0, 2, 3000, 0, 0}, 1);
  ExpectReport(q.Running(), {kServiceStopPending, 0, 3, 3000, 0, 0}, 2);
  ExpectReport(q.Stopped(0), {kServiceStopped, 0, 0, 0, 0, 0}, 3);
  // Nothing follows "stopped", not even another exit code.
  ExpectReport(q.StopStep(1000), {kServiceStopped, 0, 0, 0, 0, 0}, 4);
  ExpectReport(q.Running(), {kServiceStopped, 0, 0, 0, 0, 0}, 5);
  ExpectReport(q.Stopped(7), {kServiceStopped, 0, 0, 0, 0, 0}, 6);
}

TEST(ServiceStatusSequence, AStartThatFailsStopsWithTheServicesOwnExitCode) {
  StatusSequence q;
  q.StartStep(10000);
  q.StartStep(3000);
  ExpectReport(q.Stopped(2), {kServiceStopped, 0, 0, 0, kErrorServiceSpecific, 2}, 0);
  ExpectReport(q.Current(), {kServiceStopped, 0, 0, 0, kErrorServiceSpecific, 2}, 1);
  // Running again after a start step is not a way back either.
  StatusSequence r;
  r.StartStep(1);
  r.Running();
  ExpectReport(r.StartStep(5), {kServiceRunning, kAccepts, 0, 0, 0, 0}, 2);
}

TEST(ServiceControls, StopAndShutdownTakeTheStopPath) {
  EXPECT_EQ(ActionOfControl(kControlStop), ControlAction::kStop);
  EXPECT_EQ(ActionOfControl(kControlShutdown), ControlAction::kStop);
  EXPECT_EQ(ActionOfControl(kControlInterrogate), ControlAction::kReport);
  for (uint32_t other : {2u, 3u, 6u, 15u, 128u, 255u})  // pause, continue, paramchange, preshutdown, user
    EXPECT_EQ(ActionOfControl(other), ControlAction::kNotImplemented) << other;
}

TEST(ServiceRecovery, WhatWasReadBackIsHeldAgainstThePlan) {
  const RecoveryPlan plan;
  RecoveryRead kept;
  kept.actionsKept = true;
  kept.resetSeconds = 86400;
  kept.actions = {{kActionRestart, 5000}, {kActionRestart, 30000}, {kActionRestart, 60000}};
  kept.flagKept = true;
  kept.onNonCrashFailures = true;
  EXPECT_EQ(RecoveryMismatch(plan, kept), "");

  RecoveryRead none;  // Wine's: neither can be read back
  EXPECT_EQ(RecoveryMismatch(plan, none),
            "the service control manager keeps no recovery actions (they cannot be read back): a "
            "service that fails is not restarted");

  RecoveryRead other = kept;
  other.actions = {{kActionNone, 0}};
  other.resetSeconds = 0;
  other.flagKept = false;
  EXPECT_EQ(RecoveryMismatch(plan, other),
            "the service control manager kept other recovery actions (action 0 after 0 ms, reset "
            "after 0 s); the service control manager keeps no failure-actions flag: a start that "
            "fails is not restarted, only a crash");
  RecoveryRead flagOff = kept;
  flagOff.onNonCrashFailures = false;
  EXPECT_EQ(RecoveryMismatch(plan, flagOff), "the failure-actions flag reads off");
}

TEST(ServiceNames, WhatTheControlManagerTakes) {
  EXPECT_EQ(ServiceNameProblem("zx_service"), "");
  EXPECT_EQ(ServiceNameProblem(std::string(256, 'a')), "");
  EXPECT_EQ(ServiceNameProblem(""), "the service name is empty");
  EXPECT_EQ(ServiceNameProblem(std::string(257, 'a')), "the service name is longer than 256 characters");
  EXPECT_EQ(ServiceNameProblem("a\\b"), "the service name holds a \"/\" or \"\\\"");
  EXPECT_EQ(ServiceNameProblem("a/b"), "the service name holds a \"/\" or \"\\\"");
  EXPECT_EQ(ServiceNameProblem("a\nb"), "the service name holds a control character");
}

TEST(ServiceCommandLines, EachArgumentComesBackAsItStands) {
  // The C run-time's rules: quotes around spaces, backslashes literal
  // unless before a quote.
  struct Case {
    std::vector<std::string> arguments;
    const char* line;
  };
  const Case cases[] = {
      {{"service", "--name", "zx"}, "\"C:\\Program Files\\zx\\zx_service.exe\" service --name zx"},
      {{"--downloads", "C:\\Users\\Public\\My Downloads\\"},
       "\"C:\\Program Files\\zx\\zx_service.exe\" --downloads \"C:\\Users\\Public\\My Downloads\\\\\""},
      {{"--url-path", "say \"hi\""},
       "\"C:\\Program Files\\zx\\zx_service.exe\" --url-path \"say \\\"hi\\\"\""},
      {{""}, "\"C:\\Program Files\\zx\\zx_service.exe\" \"\""},
      {{"a\\\\b"}, "\"C:\\Program Files\\zx\\zx_service.exe\" a\\\\b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ServiceCommandLine("C:\\Program Files\\zx\\zx_service.exe", c.arguments), c.line);
}

TEST(ServiceControlErrors, InWordsWithNumberAndNameAndTheirExitCodes) {
  EXPECT_EQ(ControlErrorText(5), "access denied: that needs an administrator (error 5, ERROR_ACCESS_DENIED)");
  EXPECT_EQ(ExitOfControlError(5), kControlDenied);
  EXPECT_EQ(ExitOfControlError(1060), kControlNotInstalled);
  EXPECT_EQ(ExitOfControlError(1073), kControlExists);
  EXPECT_EQ(ExitOfControlError(1072), kControlExists);
  EXPECT_EQ(ExitOfControlError(1062), kControlNotRunning);
  EXPECT_EQ(ExitOfControlError(1053), kControlTimeout);
  EXPECT_EQ(ControlErrorText(4242), "error 4242");
  EXPECT_EQ(ExitOfControlError(4242), kControlFailed);
}

ServiceState Registered(uint32_t state) {
  ServiceState s;
  s.registered = true;
  s.state = state;
  s.processId = state == kServiceStopped ? 0 : 412;
  s.autoStart = true;
  s.account = "LocalSystem";
  s.commandLine = "C:\\zx\\zx_service.exe service --name zx_service";
  return s;
}

TEST(ServiceStateLines, WhatStatusShowsOfTheControlManager) {
  EXPECT_EQ(ServiceStateLines("zx", ServiceState{}),
            std::vector<std::string>{"service zx: not registered with the service control manager"});
  EXPECT_EQ(ServiceStateLines("zx", Registered(kServiceRunning)),
            (std::vector<std::string>{"service zx: running (process 412)",
                                      "  starts with the system, as LocalSystem",
                                      "  command line: C:\\zx\\zx_service.exe service --name zx_service"}));
  ServiceState failed = Registered(kServiceStopped);
  failed.win32ExitCode = kErrorServiceSpecific;
  failed.specificExitCode = 2;
  failed.autoStart = false;
  failed.account = "NT AUTHORITY\\LocalService";
  EXPECT_EQ(ServiceStateLines("zx", failed)[0], "service zx: stopped, exit code 2");
  EXPECT_EQ(ServiceStateLines("zx", failed)[1], "  starts when asked, as NT AUTHORITY\\LocalService");
  ServiceState never = Registered(kServiceStopped);
  never.win32ExitCode = 1077;
  EXPECT_EQ(ServiceStateLines("zx", never)[0], "service zx: stopped (not started since it was registered)");
  ServiceState pending = Registered(kServiceStartPending);
  pending.checkPoint = 2;
  pending.waitHint = 3000;
  EXPECT_EQ(ServiceStateLines("zx", pending)[0],
            "service zx: start pending (checkpoint 2, wait hint 3000 ms) (process 412)");
  ServiceState gone = Registered(kServiceRunning);
  gone.processEnded = true;
  EXPECT_EQ(ServiceStateLines("zx", gone)[0],
            "service zx: running, says the service control manager, but its process 412 has ended");
}

struct WaitCase {
  const char* what;
  uint32_t target, state, waitHint, sinceProgressMs, elapsedMs;
  bool registered;
  WaitVerdict verdict;
};
class ServiceWait : public ::testing::TestWithParam<WaitCase> {};
TEST_P(ServiceWait, JudgedAfterEachLook) {
  const WaitCase& c = GetParam();
  ServiceState s = Registered(c.state);
  s.registered = c.registered;
  s.waitHint = c.waitHint;
  EXPECT_EQ(JudgeWait(c.target, s, c.sinceProgressMs, c.elapsedMs, 60000), c.verdict) << c.what;
}
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceWait,
    ::testing::Values(
        WaitCase{"running as asked", kServiceRunning, kServiceRunning, 0, 0, 10, true, WaitVerdict::kReached},
        WaitCase{"start advancing", kServiceRunning, kServiceStartPending, 3000, 2900, 20000, true, WaitVerdict::kWait},
        WaitCase{"start past its hint", kServiceRunning, kServiceStartPending, 3000, 3001, 5000, true, WaitVerdict::kStuck},
        WaitCase{"a hint of 0 counts 1 s", kServiceRunning, kServiceStartPending, 0, 900, 900, true, WaitVerdict::kWait},
        WaitCase{"and no more", kServiceRunning, kServiceStartPending, 0, 1001, 1001, true, WaitVerdict::kStuck},
        WaitCase{"a huge hint counts the limit", kServiceRunning, kServiceStartPending, 600000, 60000, 60000, true, WaitVerdict::kStuck},
        WaitCase{"past the limit though advancing", kServiceRunning, kServiceStartPending, 3000, 10, 60000, true, WaitVerdict::kStuck},
        WaitCase{"stopped instead of running", kServiceRunning, kServiceStopped, 0, 0, 10, true, WaitVerdict::kFailed},
        WaitCase{"stopped as asked", kServiceStopped, kServiceStopped, 0, 0, 10, true, WaitVerdict::kReached},
        WaitCase{"stop advancing", kServiceStopped, kServiceStopPending, 10000, 9000, 9000, true, WaitVerdict::kWait},
        WaitCase{"removed while stopping", kServiceStopped, kServiceStopPending, 0, 0, 10, false, WaitVerdict::kReached},
        WaitCase{"removed while starting", kServiceRunning, kServiceStartPending, 0, 0, 10, false, WaitVerdict::kFailed}));

struct RouteCase {
  const char* what;
  bool nameGiven, eventFound, registered;
  uint32_t state;
  bool processEnded;
  StopRoute route;
};
class ServiceStopRoute : public ::testing::TestWithParam<RouteCase> {};
TEST_P(ServiceStopRoute, OneVerbForBothKindsOfService) {
  const RouteCase& c = GetParam();
  ServiceState s = Registered(c.state);
  s.registered = c.registered;
  s.processEnded = c.processEnded;
  EXPECT_EQ(ChooseStopRoute(c.nameGiven, c.eventFound, s), c.route) << c.what;
}
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceStopRoute,
    ::testing::Values(
        RouteCase{"console service, as before", false, true, false, kServiceStopped, false, StopRoute::kStopEvent},
        RouteCase{"console service beside a stopped one", false, true, true, kServiceStopped, false, StopRoute::kStopEvent},
        RouteCase{"nothing runs, as before", false, false, false, kServiceStopped, false, StopRoute::kNothingRuns},
        RouteCase{"the installed one runs", false, false, true, kServiceRunning, false, StopRoute::kControlManager},
        RouteCase{"the installed one is starting", false, false, true, kServiceStartPending, false, StopRoute::kControlManager},
        RouteCase{"the installed one is stopped", false, false, true, kServiceStopped, false, StopRoute::kNothingRuns},
        RouteCase{"--name asks the control manager", true, true, true, kServiceRunning, false, StopRoute::kControlManager},
        RouteCase{"--name of a stopped one", true, true, true, kServiceStopped, false, StopRoute::kNothingRuns},
        RouteCase{"--name of none", true, false, false, kServiceStopped, false, StopRoute::kNotInstalled},
        RouteCase{"its process has ended", false, false, true, kServiceRunning, true, StopRoute::kNothingRuns}));

TEST(ServiceStatusExit, TheChannelDecides) {
  EXPECT_EQ(StatusExit(false, ServiceState{}, true), kControlOk);
  EXPECT_EQ(StatusExit(false, ServiceState{}, false), kControlNotRunning);
  EXPECT_EQ(StatusExit(false, Registered(kServiceRunning), false), kControlNotRunning);
  EXPECT_EQ(StatusExit(true, ServiceState{}, false), kControlNotInstalled);
  EXPECT_EQ(StatusExit(true, Registered(kServiceStopped), false), kControlNotRunning);
  EXPECT_EQ(StatusExit(true, Registered(kServiceRunning), true), kControlOk);
}

}  // namespace
