#include "service/service_control_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "service/command_line.h"

namespace zxservice {

namespace {

// ERROR_SERVICE_NEVER_STARTED: what the control manager says of a service
// that has not run since it was registered (or since the manager started).
constexpr uint32_t kErrorNeverStarted = 1077;
constexpr size_t kServiceNameMax = 256;
constexpr uint32_t kWaitHintFloorMs = 1000;

}  // namespace

std::string ServiceStateName(uint32_t state) {
  switch (state) {
    case kServiceStopped: return "stopped";
    case kServiceStartPending: return "start pending";
    case kServiceStopPending: return "stop pending";
    case kServiceRunning: return "running";
    default: return "state " + std::to_string(state);
  }
}

// ---- StatusSequence ---------------------------------------------------------------

StatusReport StatusSequence::Pending(uint32_t state, uint32_t waitHintMs) {
  const bool same = begun_ && current_.state == state;
  current_.state = state;
  current_.controlsAccepted = 0;
  current_.checkPoint = same ? current_.checkPoint + 1 : 1;
  current_.waitHint = waitHintMs;
  begun_ = true;
  return current_;
}

StatusReport StatusSequence::StartStep(uint32_t waitHintMs) {
  if (!begun_ || current_.state == kServiceStartPending)
    return Pending(kServiceStartPending, waitHintMs);
  if (current_.state == kServiceStopPending) return Pending(kServiceStopPending, waitHintMs);
  return current_;  // running, or stopped for good
}

StatusReport StatusSequence::Running() {
  if (!begun_ || current_.state == kServiceStartPending) {
    current_.state = kServiceRunning;
    current_.controlsAccepted = kAcceptStop | kAcceptShutdown;
    current_.checkPoint = 0;
    current_.waitHint = 0;
    begun_ = true;
    return current_;
  }
  if (current_.state == kServiceStopPending)
    return Pending(kServiceStopPending, current_.waitHint);
  return current_;
}

StatusReport StatusSequence::StopStep(uint32_t waitHintMs) {
  if (begun_ && current_.state == kServiceStopped) return current_;
  return Pending(kServiceStopPending, waitHintMs);
}

StatusReport StatusSequence::Stopped(uint32_t specificExitCode) {
  if (begun_ && current_.state == kServiceStopped) return current_;
  current_ = StatusReport{};
  current_.state = kServiceStopped;
  current_.win32ExitCode = specificExitCode != 0 ? kErrorServiceSpecific : 0;
  current_.specificExitCode = specificExitCode;
  begun_ = true;
  return current_;
}

StatusReport StatusSequence::Current() const {
  return current_;
}

ControlAction ActionOfControl(uint32_t control) {
  if (control == kControlStop || control == kControlShutdown) return ControlAction::kStop;
  if (control == kControlInterrogate) return ControlAction::kReport;
  return ControlAction::kNotImplemented;
}

// ---- Recovery -----------------------------------------------------------------------

std::string RecoveryMismatch(const RecoveryPlan& plan, const RecoveryRead& read) {
  std::vector<std::string> problems;
  if (!read.actionsKept) {
    problems.push_back(
        "the service control manager keeps no recovery actions (they cannot be read back): a "
        "service that fails is not restarted");
  } else {
    std::vector<std::pair<uint32_t, uint32_t>> asked;
    for (uint32_t delay : plan.restartDelaysMs) asked.emplace_back(kActionRestart, delay);
    if (read.actions != asked || read.resetSeconds != plan.resetSeconds) {
      std::string kept;
      for (const auto& a : read.actions) {
        if (!kept.empty()) kept += ", ";
        kept += (a.first == kActionRestart ? "restart after " : "action " + std::to_string(a.first) +
                                                                    " after ") +
                std::to_string(a.second) + " ms";
      }
      problems.push_back("the service control manager kept other recovery actions (" +
                         (kept.empty() ? std::string("none") : kept) + ", reset after " +
                         std::to_string(read.resetSeconds) + " s)");
    }
  }
  if (!read.flagKept) {
    if (read.actionsKept) {
      problems.push_back("the service control manager keeps no failure-actions flag: a start "
                         "that fails is not restarted, only a crash");
    }
  } else if (read.onNonCrashFailures != plan.onNonCrashFailures) {
    problems.push_back(std::string("the failure-actions flag reads ") +
                       (read.onNonCrashFailures ? "on" : "off"));
  }
  std::string text;
  for (const std::string& p : problems) {
    if (!text.empty()) text += "; ";
    text += p;
  }
  return text;
}

// ---- Names and command lines ---------------------------------------------------------

std::string ServiceNameProblem(const std::string& name) {
  if (name.empty()) return "the service name is empty";
  if (name.size() > kServiceNameMax) return "the service name is longer than 256 characters";
  for (unsigned char c : name) {
    if (c == '/' || c == '\\') return "the service name holds a \"/\" or \"\\\"";
    if (c < 0x20 || c == 0x7F) return "the service name holds a control character";
  }
  return std::string();
}

std::string ServiceCommandLine(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> all{program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return CommandLineOf(all);
}

// ---- The control verbs ---------------------------------------------------------------

std::string ControlExitTable() {
  return "  0  done\n"
         "  1  no service runs there (stop: nothing to stop; status: none answers)\n"
         "  2  bad options\n"
         "  3  no service of that name is registered\n"
         "  4  the service control manager refused: that needs an administrator\n"
         "  5  install: a service of that name is registered already\n"
         "  6  start, stop: the service did not get there in time\n"
         "  7  start: the service stopped while starting (its exit code says why; see its log)\n"
         "  8  another failure of the service control manager (its error is printed)\n";
}

namespace {

struct ControlError {
  uint32_t code;
  const char* name;
  const char* words;
  int exit;
};
constexpr ControlError kControlErrors[] = {
    {5, "ERROR_ACCESS_DENIED", "access denied: that needs an administrator", kControlDenied},
    {87, "ERROR_INVALID_PARAMETER", "the service control manager does not take it", kControlFailed},
    {232, "ERROR_NO_DATA", "the service's process has ended", kControlNotRunning},
    {1051, "ERROR_DEPENDENT_SERVICES_RUNNING", "services that depend on it still run",
     kControlFailed},
    {1052, "ERROR_INVALID_SERVICE_CONTROL", "the service does not take that control",
     kControlFailed},
    {1053, "ERROR_SERVICE_REQUEST_TIMEOUT", "the service did not answer in time", kControlTimeout},
    {1056, "ERROR_SERVICE_ALREADY_RUNNING", "it runs already", kControlOk},
    {1057, "ERROR_INVALID_SERVICE_ACCOUNT", "no such account, or a wrong password", kControlFailed},
    {1058, "ERROR_SERVICE_DISABLED", "the service is disabled", kControlFailed},
    {1060, "ERROR_SERVICE_DOES_NOT_EXIST", "no service of that name is registered",
     kControlNotInstalled},
    {1061, "ERROR_SERVICE_CANNOT_ACCEPT_CTRL", "the service takes no control now (it is starting "
                                               "or stopping)", kControlFailed},
    {1062, "ERROR_SERVICE_NOT_ACTIVE", "the service is not running", kControlNotRunning},
    {1069, "ERROR_SERVICE_LOGON_FAILED", "the service's account cannot log on", kControlFailed},
    {1072, "ERROR_SERVICE_MARKED_FOR_DELETE", "a service of that name is being removed (it goes "
                                              "once it has stopped)", kControlExists},
    {1073, "ERROR_SERVICE_EXISTS", "a service of that name is registered already", kControlExists},
    {1078, "ERROR_DUPLICATE_SERVICE_NAME", "another service has that name as its display name",
     kControlExists},
};

const ControlError* FindControlError(uint32_t error) {
  for (const ControlError& e : kControlErrors) {
    if (e.code == error) return &e;
  }
  return nullptr;
}

}  // namespace

std::string ControlErrorText(uint32_t error) {
  const ControlError* e = FindControlError(error);
  if (e == nullptr) return "error " + std::to_string(error);
  return std::string(e->words) + " (error " + std::to_string(error) + ", " + e->name + ")";
}

int ExitOfControlError(uint32_t error) {
  const ControlError* e = FindControlError(error);
  return e == nullptr ? kControlFailed : e->exit;
}

std::vector<std::string> ServiceStateLines(const std::string& name, const ServiceState& s) {
  std::vector<std::string> lines;
  if (!s.registered) {
    lines.push_back("service " + name + ": not registered with the service control manager");
    return lines;
  }
  std::string first = "service " + name + ": " + ServiceStateName(s.state);
  if (s.state == kServiceStartPending || s.state == kServiceStopPending) {
    first += " (checkpoint " + std::to_string(s.checkPoint) + ", wait hint " +
             std::to_string(s.waitHint) + " ms)";
  }
  if (s.state != kServiceStopped && s.processId != 0) {
    first += s.processEnded ? ", says the service control manager, but its process " +
                                  std::to_string(s.processId) + " has ended"
                            : " (process " + std::to_string(s.processId) + ")";
  }
  if (s.state == kServiceStopped) {
    if (s.win32ExitCode == kErrorServiceSpecific) {
      first += ", exit code " + std::to_string(s.specificExitCode);
    } else if (s.win32ExitCode == kErrorNeverStarted) {
      first += " (not started since it was registered)";
    } else if (s.win32ExitCode != 0) {
      first += ", error " + std::to_string(s.win32ExitCode);
    }
  }
  lines.push_back(first);
  lines.push_back(std::string("  starts ") + (s.autoStart ? "with the system" : "when asked") +
                  ", as " + (s.account.empty() ? std::string("LocalSystem") : s.account));
  lines.push_back("  command line: " + s.commandLine);
  return lines;
}

bool ServiceAccount(const std::string& asked, const std::string& name, std::string* account,
                    std::string* problem) {
  std::string lower;
  for (char c : asked) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const auto is = [&lower](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (lower == n) return true;
    }
    return false;
  };
  std::string own = "nt service\\";
  for (char c : name) own += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (lower.empty() || lower == own) {
    *account = "NT SERVICE\\" + name;
  } else if (is({"localsystem", ".\\localsystem", "nt authority\\system", "system"})) {
    *account = "LocalSystem";
  } else if (is({"localservice", "nt authority\\localservice", "nt authority\\local service"})) {
    *account = "NT AUTHORITY\\LocalService";
  } else if (is({"networkservice", "nt authority\\networkservice", "nt authority\\network service"})) {
    *account = "NT AUTHORITY\\NetworkService";
  } else {
    *problem =
        "the service serves every user of the machine on one pipe, and ZENDARIX.DLL in a host "
        "talks only to a server that runs as the host's own user, SYSTEM, LocalService, "
        "NetworkService or a service account (NT SERVICE\\...): under " + asked +
        " it would be refused by every other user's host. Leave --account out (the service's "
        "own account, NT SERVICE\\" + name + "), or give LocalSystem, LocalService or NetworkService";
    return false;
  }
  return true;
}

WaitVerdict JudgeWait(uint32_t target, const ServiceState& seen, uint32_t sinceProgressMs,
                      uint32_t elapsedMs, uint32_t limitMs) {
  if (!seen.registered)  // deleted meanwhile
    return target == kServiceStopped ? WaitVerdict::kReached : WaitVerdict::kFailed;
  if (seen.state == target) return WaitVerdict::kReached;
  if (target == kServiceRunning && seen.state == kServiceStopped) return WaitVerdict::kFailed;
  if (elapsedMs >= limitMs) return WaitVerdict::kStuck;
  const uint32_t hint = std::min(std::max(seen.waitHint, kWaitHintFloorMs), limitMs);
  return sinceProgressMs > hint ? WaitVerdict::kStuck : WaitVerdict::kWait;
}

StopRoute ChooseStopRoute(bool nameGiven, bool stopEventFound, const ServiceState& named) {
  const bool serviceRuns =
      named.registered && named.state != kServiceStopped && !named.processEnded;
  if (nameGiven) {
    if (!named.registered) return StopRoute::kNotInstalled;
    return serviceRuns ? StopRoute::kControlManager : StopRoute::kNothingRuns;
  }
  if (stopEventFound) return StopRoute::kStopEvent;
  return serviceRuns ? StopRoute::kControlManager : StopRoute::kNothingRuns;
}

int StatusExit(bool nameGiven, const ServiceState& named, bool channelAnswered) {
  if (channelAnswered) return kControlOk;
  if (nameGiven && !named.registered) return kControlNotInstalled;
  return kControlNotRunning;
}

}  // namespace zxservice
