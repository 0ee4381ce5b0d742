// The service control manager's calls for service_control.h; the rules they
// follow are service_control_rules.cpp.
#include <windows.h>

#include <atomic>
#include <mutex>

#include "service/service_control.h"
#include "win32/guards.h"

namespace zxservice {

namespace {

constexpr DWORD kPollMs = 100;
constexpr uint32_t kStartHintMs = 10000;  // the first start step: until the program's own steps
constexpr uint32_t kStopHintMs = 10000;   // the stop's first step: until the program's own steps

// A handle of the service control manager (of itself or of a service).
struct ServiceHandleTraits {
  using Value = SC_HANDLE;
  static Value None() { return nullptr; }
  static void Release(Value handle) { CloseServiceHandle(handle); }
};
using ScHandle = Scoped<ServiceHandleTraits>;

ControlOutcome Failure(const std::string& what, DWORD error) {
  ControlOutcome o;
  o.exit = ExitOfControlError(error);
  if (o.exit == kControlOk) o.exit = kControlFailed;
  o.text = what + ": " + ControlErrorText(error);
  return o;
}

// The manager and the named service, opened with `access`.
bool OpenNamed(const std::string& name, DWORD managerAccess, DWORD access, ScHandle* manager,
                 ScHandle* service, ControlOutcome* failure) {
  const std::string problem = ServiceNameProblem(name);
  if (!problem.empty()) {
    *failure = ControlOutcome{kControlUsage, problem, {}};
    return false;
  }
  manager->Reset(OpenSCManagerA(nullptr, nullptr, managerAccess));
  if (manager->get() == nullptr) {
    *failure = Failure("cannot open the service control manager", GetLastError());
    return false;
  }
  service->Reset(OpenServiceA(manager->get(), name.c_str(), access));
  if (service->get() == nullptr) {
    *failure = Failure("service " + name, GetLastError());
    return false;
  }
  return true;
}

// A process id the control manager names: does it still run? (Wine's keeps
// naming the process of a service that ended without saying "stopped".)
bool ProcessEnded(DWORD processId) {
  const ScopedHandle process(OpenProcess(SYNCHRONIZE, FALSE, processId));
  if (!process.valid()) return GetLastError() == ERROR_INVALID_PARAMETER;
  return WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

bool ReadStatus(SC_HANDLE service, ServiceState* state) {
  SERVICE_STATUS_PROCESS status;
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                            sizeof(status), &needed)) {
    return false;
  }
  state->registered = true;
  state->state = status.dwCurrentState;
  state->processId = status.dwProcessId;
  state->processEnded = status.dwCurrentState != SERVICE_STOPPED && status.dwProcessId != 0 &&
                        ProcessEnded(status.dwProcessId);
  state->win32ExitCode = status.dwWin32ExitCode;
  state->specificExitCode = status.dwServiceSpecificExitCode;
  state->checkPoint = status.dwCheckPoint;
  state->waitHint = status.dwWaitHint;
  return true;
}

// A QueryServiceConfig2A level into `buffer`, grown as needed.
bool QueryConfig2(SC_HANDLE service, DWORD level, std::vector<BYTE>* buffer) {
  buffer->assign(1024, 0);
  DWORD needed = 0;
  if (QueryServiceConfig2A(service, level, buffer->data(), static_cast<DWORD>(buffer->size()),
                           &needed)) {
    return true;
  }
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  buffer->assign(needed, 0);
  return QueryServiceConfig2A(service, level, buffer->data(), needed, &needed) != FALSE;
}

void ReadConfig(SC_HANDLE service, ServiceState* state) {
  std::vector<BYTE> buffer(4096);
  DWORD needed = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  if (!QueryServiceConfigA(service, config, static_cast<DWORD>(buffer.size()), &needed) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buffer.assign(needed, 0);
    config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    if (!QueryServiceConfigA(service, config, needed, &needed)) config = nullptr;
  }
  if (config != nullptr) {
    state->autoStart = config->dwStartType == SERVICE_AUTO_START;
    if (config->lpServiceStartName != nullptr) state->account = config->lpServiceStartName;
    if (config->lpBinaryPathName != nullptr) state->commandLine = config->lpBinaryPathName;
  }
  std::vector<BYTE> described;
  if (QueryConfig2(service, SERVICE_CONFIG_DESCRIPTION, &described)) {
    const auto* d = reinterpret_cast<const SERVICE_DESCRIPTIONA*>(described.data());
    if (d->lpDescription != nullptr) state->description = d->lpDescription;
  }
}

RecoveryRead ReadRecovery(SC_HANDLE service) {
  RecoveryRead read;
  std::vector<BYTE> buffer;
  if (QueryConfig2(service, SERVICE_CONFIG_FAILURE_ACTIONS, &buffer)) {
    const auto* f = reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(buffer.data());
    read.actionsKept = true;
    read.resetSeconds = f->dwResetPeriod;
    for (DWORD i = 0; i < f->cActions; ++i)
      read.actions.emplace_back(f->lpsaActions[i].Type, f->lpsaActions[i].Delay);
  }
  if (QueryConfig2(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &buffer)) {
    read.flagKept = true;
    read.onNonCrashFailures =
        reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(buffer.data())
            ->fFailureActionsOnNonCrashFailures != FALSE;
  }
  return read;
}

// Polls until JudgeWait says more than "wait"; *seen is the last look.
WaitVerdict WaitFor(SC_HANDLE service, uint32_t target, uint32_t limitMs, ServiceState* seen) {
  const DWORD start = GetTickCount();
  DWORD progressAt = start;
  ServiceState last;
  bool looked = false;
  for (;;) {
    ServiceState now;
    if (!ReadStatus(service, &now)) now.registered = false;
    const DWORD at = GetTickCount();
    if (!looked || now.state != last.state || now.checkPoint != last.checkPoint) progressAt = at;
    looked = true;
    last = now;
    const WaitVerdict verdict = JudgeWait(target, now, at - progressAt, at - start, limitMs);
    if (verdict != WaitVerdict::kWait) {
      *seen = now;
      return verdict;
    }
    Sleep(kPollMs);
  }
}

std::string Seconds(uint32_t ms) {
  return std::to_string((ms + 999) / 1000) + " s";
}

}  // namespace

// ---- The client side ---------------------------------------------------------------------

ControlOutcome InstallService(const ServiceRegistration& entry) {
  const std::string problem = ServiceNameProblem(entry.name);
  if (!problem.empty()) return ControlOutcome{kControlUsage, problem, {}};
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (manager.get() == nullptr)
    return Failure("cannot open the service control manager to register a service", GetLastError());
  const std::string display =
      entry.displayName.empty() ? "ZENDARIX download service (" + entry.name + ")" : entry.displayName;
  const std::string commandLine = ServiceCommandLine(entry.program, entry.arguments);
  ScHandle service(CreateServiceA(
      manager.get(), entry.name.c_str(), display.c_str(),
      SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_START | SERVICE_QUERY_STATUS,
      SERVICE_WIN32_OWN_PROCESS, entry.autoStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
      SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr, nullptr, nullptr,
      entry.account.empty() ? nullptr : entry.account.c_str(),
      entry.password.empty() ? nullptr : entry.password.c_str()));
  if (service.get() == nullptr)
    return Failure("cannot register service " + entry.name, GetLastError());

  ControlOutcome o;
  const std::string description =
      entry.description.empty()
          ? "Answers ZENDARIX.DLL's pipe and downloads for its hosts (zx_service.exe)."
          : entry.description;
  SERVICE_DESCRIPTIONA d{const_cast<char*>(description.c_str())};
  if (!ChangeServiceConfig2A(service.get(), SERVICE_CONFIG_DESCRIPTION, &d))
    o.notes.push_back("the description was not kept: " + ControlErrorText(GetLastError()));

  std::vector<SC_ACTION> actions;
  for (uint32_t delay : entry.recovery.restartDelaysMs) actions.push_back(SC_ACTION{SC_ACTION_RESTART, delay});
  SERVICE_FAILURE_ACTIONSA failure{};
  failure.dwResetPeriod = entry.recovery.resetSeconds;
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  // Wine 8 takes the actions and keeps none, and refuses the flag
  // (ERROR_INVALID_PARAMETER): the read-back below tells.
  if (!ChangeServiceConfig2A(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
    o.notes.push_back("the recovery actions were not kept: " + ControlErrorText(GetLastError()));
  SERVICE_FAILURE_ACTIONS_FLAG flag{entry.recovery.onNonCrashFailures ? TRUE : FALSE};
  if (!ChangeServiceConfig2A(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag))
    o.notes.push_back("the failure-actions flag was not kept: " + ControlErrorText(GetLastError()));
  const std::string mismatch = RecoveryMismatch(entry.recovery, ReadRecovery(service.get()));
  if (!mismatch.empty()) o.notes.push_back(mismatch);

  o.text = "registered service " + entry.name + ": starts " +
           (entry.autoStart ? "with the system" : "when asked") + ", as " +
           (entry.account.empty() ? std::string("LocalSystem") : entry.account) + ", command line " +
           commandLine;
  return o;
}

ControlOutcome UninstallService(const std::string& name, uint32_t waitMs) {
  ScHandle manager, service;
  ControlOutcome o;
  if (!OpenNamed(name, SC_MANAGER_CONNECT, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS, &manager,
                   &service, &o)) {
    return o;
  }
  ServiceState state;
  if (ReadStatus(service.get(), &state) && state.state != SERVICE_STOPPED && !state.processEnded) {
    SERVICE_STATUS status;
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status) &&
        WaitFor(service.get(), kServiceStopped, waitMs, &state) != WaitVerdict::kReached) {
      o.notes.push_back("service " + name + " did not stop within " + Seconds(waitMs) +
                        ": it is removed once it has stopped");
    }
  }
  if (!DeleteService(service.get())) {
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_MARKED_FOR_DELETE) return Failure("cannot remove service " + name, error);
    o.notes.push_back("service " + name + " was being removed already");
  }
  o.text = "removed service " + name;
  return o;
}

ControlOutcome StartInstalled(const std::string& name, uint32_t waitMs) {
  ScHandle manager, service;
  ControlOutcome o;
  if (!OpenNamed(name, SC_MANAGER_CONNECT, SERVICE_START | SERVICE_QUERY_STATUS, &manager, &service,
                   &o)) {
    return o;
  }
  if (!StartServiceA(service.get(), 0, nullptr)) {
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_ALREADY_RUNNING) return Failure("cannot start service " + name, error);
  }
  ServiceState state;
  switch (WaitFor(service.get(), kServiceRunning, waitMs, &state)) {
    case WaitVerdict::kReached:
      o.text = "service " + name + " runs (process " + std::to_string(state.processId) + ")";
      return o;
    case WaitVerdict::kFailed:
      o.exit = kControlStartFailed;
      o.text = "service " + name + " stopped while starting: " +
               (state.win32ExitCode == kErrorServiceSpecific
                    ? "exit code " + std::to_string(state.specificExitCode)
                    : ControlErrorText(state.win32ExitCode)) +
               "; its log says why";
      return o;
    default:
      o.exit = kControlTimeout;
      o.text = "service " + name + " is still " + ServiceStateName(state.state) + " (checkpoint " +
               std::to_string(state.checkPoint) + ") after " + Seconds(waitMs) +
               " or stopped advancing; its log says why";
      return o;
  }
}

ControlOutcome StopInstalled(const std::string& name, uint32_t waitMs) {
  ScHandle manager, service;
  ControlOutcome o;
  if (!OpenNamed(name, SC_MANAGER_CONNECT, SERVICE_STOP | SERVICE_QUERY_STATUS, &manager, &service,
                   &o)) {
    return o;
  }
  ServiceState state;
  if (!ReadStatus(service.get(), &state)) return Failure("service " + name, GetLastError());
  if (state.state == SERVICE_STOPPED || state.processEnded) {
    o.exit = kControlNotRunning;
    o.text = "service " + name + " is not running";
    if (state.processEnded) {
      o.notes.push_back("the service control manager says it runs, but its process " +
                        std::to_string(state.processId) + " has ended");
    }
    return o;
  }
  // A service that is starting takes no control: let it finish first.
  if (state.state == SERVICE_START_PENDING &&
      WaitFor(service.get(), kServiceRunning, waitMs, &state) == WaitVerdict::kFailed) {
    o.exit = kControlNotRunning;
    o.text = "service " + name + " stopped while starting";
    return o;
  }
  SERVICE_STATUS status;
  if (state.state != SERVICE_STOP_PENDING &&
      !ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_NOT_ACTIVE) return Failure("cannot stop service " + name, error);
  }
  if (WaitFor(service.get(), kServiceStopped, waitMs, &state) != WaitVerdict::kReached) {
    o.exit = kControlTimeout;
    o.text = "service " + name + " is still " + ServiceStateName(state.state) + " after " +
             Seconds(waitMs) + " or stopped advancing";
    return o;
  }
  o.text = "stopped service " + name;
  if (state.win32ExitCode == kErrorServiceSpecific) {
    o.notes.push_back("it stopped with exit code " + std::to_string(state.specificExitCode));
  }
  return o;
}

bool QueryInstalled(const std::string& name, ServiceState* state, ControlOutcome* failure) {
  *state = ServiceState{};
  ScHandle manager, service;
  if (!OpenNamed(name, SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG, &manager,
                   &service, failure)) {
    return failure->exit == kControlNotInstalled;  // not registered: a state
  }
  if (!ReadStatus(service.get(), state)) {
    *failure = Failure("service " + name, GetLastError());
    return false;
  }
  ReadConfig(service.get(), state);
  return true;
}

bool QueryRecovery(const std::string& name, RecoveryRead* read, ControlOutcome* failure) {
  ScHandle manager, service;
  if (!OpenNamed(name, SC_MANAGER_CONNECT, SERVICE_QUERY_CONFIG, &manager, &service, failure))
    return false;
  *read = ReadRecovery(service.get());
  return true;
}

// ---- The service side ------------------------------------------------------------------------

namespace {

// The one service of this process. ServiceMain and the control handler
// reach it through g_run (ServiceMain takes no context). It is never freed:
// the dispatcher returns, and the process may end, while the service thread
// is still leaving SetServiceStatus for "stopped".
struct ServiceRun : ServiceProgress {
  std::string name;
  const ServiceBody* body = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex reportLock;  // over a step and its report, so reports go in order
  StatusSequence sequence;
  std::atomic<bool> stopAsked{false};
  std::atomic<bool> running{false};
  std::atomic<int> exitCode{0};

  // `tell`: log a report the control manager refused. Not for the last
  // one: the program may be gone by then, its log with it.
  template <typename Step>
  void Report(Step step, bool tell = true) {
    std::lock_guard<std::mutex> hold(reportLock);
    const StatusReport r = step(sequence);
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = r.state;
    s.dwControlsAccepted = r.controlsAccepted;
    s.dwWin32ExitCode = r.win32ExitCode;
    s.dwServiceSpecificExitCode = r.specificExitCode;
    s.dwCheckPoint = r.checkPoint;
    s.dwWaitHint = r.waitHint;
    if (!SetServiceStatus(handle, &s) && tell) {
      Log("cannot report \"" + ServiceStateName(r.state) + "\" to the service control manager (error " +
          std::to_string(GetLastError()) + ")");
    }
  }
  void Log(const std::string& line) const {
    if (body->log) body->log("service " + name + ": " + line);
  }

  void Starting(uint32_t waitHintMs) override {
    Report([waitHintMs](StatusSequence& q) { return q.StartStep(waitHintMs); });
  }
  void Running() override {
    running = true;
    Report([](StatusSequence& q) { return q.Running(); });
  }
  void Stopping(uint32_t waitHintMs) override {
    Report([waitHintMs](StatusSequence& q) { return q.StopStep(waitHintMs); });
  }
};
ServiceRun* g_run = nullptr;

DWORD WINAPI OnControl(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* run = static_cast<ServiceRun*>(context);
  switch (ActionOfControl(control)) {
    case ControlAction::kStop:
      run->Stopping(kStopHintMs);
      if (!run->stopAsked.exchange(true)) {
        run->Log(control == SERVICE_CONTROL_SHUTDOWN ? "the system shuts down: stopping"
                                                     : "asked to stop by the service control manager");
        run->body->stop();
      }
      return NO_ERROR;
    case ControlAction::kReport:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
  ServiceRun* run = g_run;
  run->handle = RegisterServiceCtrlHandlerExA(run->name.c_str(), OnControl, run);
  if (run->handle == nullptr) {
    run->Log("cannot take controls from the service control manager (error " +
             std::to_string(GetLastError()) + ")");
    run->exitCode = 1;
    return;
  }
  run->Starting(kStartHintMs);
  const ServiceExit exit = run->body->run(*run);
  if (exit.code != 0) {
    run->Log((run->running ? "stopped with exit code " : "did not start: exit code ") +
             std::to_string(exit.code) + ": " + exit.reason);
  }
  run->exitCode = static_cast<int>(exit.code);
  // The last step: from here on the process may end at any time.
  run->Report([&exit](StatusSequence& q) { return q.Stopped(exit.code); }, false);
}

}  // namespace

int RunAsService(const std::string& name, const ServiceBody& body) {
  auto* run = new ServiceRun;  // never freed: see ServiceRun
  run->name = name;
  run->body = &body;
  g_run = run;
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(run->name.c_str()), ServiceMain},
                                  {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    const DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return kNotStartedAsService;
    run->Log("cannot reach the service control manager (error " + std::to_string(error) + ")");
    return 1;
  }
  return run->exitCode;
}

}  // namespace zxservice
