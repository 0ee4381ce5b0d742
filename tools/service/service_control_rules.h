// The service under the service control manager: what it reports and when,
// what a control asks of it, what recovery it registers, how the control
// verbs wait and how they end. Pure code (service_control.cpp makes the
// system calls), unit-tested natively. The numbers are the system's own
// (winsvc.h), kept here so that the rules need no platform header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zxservice {

// The name the service is registered under unless --name says otherwise.
constexpr char kDefaultServiceName[] = "zx_service";

// ---- What the service reports (SERVICE_STATUS) ---------------------------------

constexpr uint32_t kServiceStopped = 1;       // SERVICE_STOPPED
constexpr uint32_t kServiceStartPending = 2;  // SERVICE_START_PENDING
constexpr uint32_t kServiceStopPending = 3;   // SERVICE_STOP_PENDING
constexpr uint32_t kServiceRunning = 4;       // SERVICE_RUNNING
constexpr uint32_t kAcceptStop = 1;           // SERVICE_ACCEPT_STOP
constexpr uint32_t kAcceptShutdown = 4;       // SERVICE_ACCEPT_SHUTDOWN
constexpr uint32_t kControlStop = 1;          // SERVICE_CONTROL_STOP
constexpr uint32_t kControlInterrogate = 4;   // SERVICE_CONTROL_INTERROGATE
constexpr uint32_t kControlShutdown = 5;      // SERVICE_CONTROL_SHUTDOWN
constexpr uint32_t kErrorServiceSpecific = 1066;     // ERROR_SERVICE_SPECIFIC_ERROR
constexpr uint32_t kErrorCallNotImplemented = 120;   // ERROR_CALL_NOT_IMPLEMENTED
constexpr uint32_t kErrorNotUnderControlManager = 1063;  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT

// "stopped", "start pending", "stop pending", "running", or the number.
std::string ServiceStateName(uint32_t state);

// One report to the control manager, field for field.
struct StatusReport {
  uint32_t state = kServiceStopped;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t specificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

// The reports of one run of the service, in the only order the control
// manager takes: start pending (checkpoints 1, 2, ...), running, stop pending
// (checkpoints 1, 2, ...), stopped. A step asked out of order never goes
// back: a start step or "running" once the stop has begun is one more
// checkpoint of the stop, and nothing follows "stopped". Controls are
// accepted only while running (stop and shutdown), none while pending.
// Not locked: the caller holds one lock over a step and its report, so that
// the control manager gets the reports in the order they were made.
class StatusSequence {
 public:
  StatusReport StartStep(uint32_t waitHintMs);
  StatusReport Running();
  StatusReport StopStep(uint32_t waitHintMs);
  // `specificExitCode` 0: stopped cleanly; otherwise the win32 exit code is
  // ERROR_SERVICE_SPECIFIC_ERROR and this the service's own.
  StatusReport Stopped(uint32_t specificExitCode);
  StatusReport Current() const;

 private:
  StatusReport Pending(uint32_t state, uint32_t waitHintMs);
  StatusReport current_;
  bool begun_ = false;
};

// What the service does with a control from the control manager.
enum class ControlAction {
  kStop,            // stop and shutdown: the same path as Ctrl+C in the console
  kReport,          // interrogate: the last report stands
  kNotImplemented,  // anything else: ERROR_CALL_NOT_IMPLEMENTED
};
ControlAction ActionOfControl(uint32_t control);

// ---- Recovery ------------------------------------------------------------------

// Restart after a failure: the first failure restarts after the first delay,
// the second after the second, every later one after the last, until a day
// without failure counts them from the start again. `onNonCrashFailures`
// (FAILURE_ACTIONS_FLAG): a stop with an exit code that is not 0 (a start
// that failed) counts as a failure too, not only a process that ended
// without reporting "stopped".
struct RecoveryPlan {
  std::vector<uint32_t> restartDelaysMs{5000, 30000, 60000};
  uint32_t resetSeconds = 86400;
  bool onNonCrashFailures = true;
};

// What the control manager keeps of a service's recovery, as read back.
struct RecoveryRead {
  bool actionsKept = false;  // the actions could be read back
  uint32_t resetSeconds = 0;
  std::vector<std::pair<uint32_t, uint32_t>> actions;  // (SC_ACTION_TYPE, delay in ms)
  bool flagKept = false;     // the flag could be read back
  bool onNonCrashFailures = false;
};
constexpr uint32_t kActionNone = 0;     // SC_ACTION_NONE
constexpr uint32_t kActionRestart = 1;  // SC_ACTION_RESTART

// What is wrong with what was read back against the plan, in words; empty
// when it matches. A control manager that keeps no recovery (Wine's) gets
// one sentence that says so.
std::string RecoveryMismatch(const RecoveryPlan& plan, const RecoveryRead& read);

// ---- Names and command lines -----------------------------------------------------

// The name the control manager registers: 1 to 256 characters, no "/" or
// "\", no control character. Empty when usable, else why not.
std::string ServiceNameProblem(const std::string& name);

// The account the service registered as `name` runs under, from what
// install --account asked (any case): nothing, or "NT SERVICE\NAME", gives
// the service's own virtual account "NT SERVICE\NAME" (a SID of its own,
// no password, no rights beyond what it is granted); "LocalSystem" (or
// "NT AUTHORITY\SYSTEM"), "LocalService" and "NetworkService" (or with
// "NT AUTHORITY\") the system's accounts. Any other account is refused,
// with why in *problem: the library in a host trusts a pipe served by the
// host's own user or by one of those accounts only, so a service under an
// ordinary user's account would serve that user and be refused by every
// other user's host.
bool ServiceAccount(const std::string& asked, const std::string& name, std::string* account,
                    std::string* problem);

// The registered command line: the program and its arguments, each quoted
// as the C run-time splits a command line.
std::string ServiceCommandLine(const std::string& program, const std::vector<std::string>& arguments);

// ---- The control verbs -------------------------------------------------------------

// Exit codes of install, uninstall, start, stop and status. 1 and 2 mean
// what they mean for the console service and its stop today.
enum ControlExit : int {
  kControlOk = 0,
  kControlNotRunning = 1,    // stop, status: no service runs there (nothing to stop)
  kControlUsage = 2,         // bad options
  kControlNotInstalled = 3,  // no service of that name is registered
  kControlDenied = 4,        // the control manager refused: that needs an administrator
  kControlExists = 5,        // install: a service of that name is registered (or marked for deletion)
  kControlTimeout = 6,       // start, stop: the service did not get there in time, or stopped advancing
  kControlStartFailed = 7,   // start: the service stopped while starting (its exit code says why)
  kControlFailed = 8,        // any other refusal of the control manager (its error is printed)
};
// "name: meaning" lines of every exit code, for --help.
std::string ControlExitTable();

// An error of the service control manager in words, with its number and
// name: "access denied (error 5, ERROR_ACCESS_DENIED)"; "error N" for one
// the verbs do not expect.
std::string ControlErrorText(uint32_t error);
// The exit code a verb ends with for that error.
int ExitOfControlError(uint32_t error);

// A verb's outcome: its exit code and what to print (the first line on
// standard output when it succeeded, standard error when it did not;
// notes go to standard error either way).
struct ControlOutcome {
  int exit = kControlOk;
  std::string text;
  std::vector<std::string> notes;
};

// What a service is now, as the control manager says.
struct ServiceState {
  bool registered = false;
  uint32_t state = kServiceStopped;
  uint32_t processId = 0;
  bool processEnded = false;  // the control manager names a process that no longer runs
  uint32_t win32ExitCode = 0;
  uint32_t specificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  bool autoStart = false;
  std::string account;
  std::string commandLine;
  std::string description;
};

// The lines `status` shows for the control manager's half.
std::vector<std::string> ServiceStateLines(const std::string& name, const ServiceState& s);

// Waiting for start or stop: polled, judged after each look.
enum class WaitVerdict {
  kWait,     // pending and advancing (or within its wait hint)
  kReached,  // in the state asked for
  kFailed,   // start: stopped instead of running
  kStuck,    // pending with no new checkpoint for longer than its wait hint, or past the limit
};
// `target` kServiceRunning or kServiceStopped. `sinceProgressMs`: time since
// the checkpoint or state last changed; `elapsedMs` since the verb asked.
// A wait hint counts at least 1 s and at most the limit.
WaitVerdict JudgeWait(uint32_t target, const ServiceState& seen, uint32_t sinceProgressMs,
                      uint32_t elapsedMs, uint32_t limitMs);

// `stop` serves two kinds of service: a console one, stopped through its
// stop event (zx_service.exe stop [--pipe-id HEX] [--suffix NAME], as
// before), and one under the control manager. With --name it asks the
// control manager; without, the stop event of the pipe when a console
// service has one, else the control manager when the service of the default
// name is registered and not stopped.
enum class StopRoute {
  kStopEvent,
  kControlManager,
  kNothingRuns,    // exit 1, as before
  kNotInstalled,   // --name given and no such service: exit 3
};
StopRoute ChooseStopRoute(bool nameGiven, bool stopEventFound, const ServiceState& named);

// `status` shows both halves: the control manager's (when the service is
// registered) and the status channel's figures. 0 when the channel
// answered, 1 when no service answers on the pipe, 3 when --name named no
// registered service and none answers.
int StatusExit(bool nameGiven, const ServiceState& named, bool channelAnswered);

}  // namespace zxservice
