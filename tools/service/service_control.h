// The service under the service control manager, both sides.
//
// The client side registers the program as a service (its command line, start
// type, description and recovery), removes it, starts and stops it and reads
// its state; each verb waits for the state it asked for and ends with a
// ControlExit code (service_control_rules.h).
//
// The service side runs in the process the control manager starts: it hands
// the main thread to the control manager's dispatcher, reports start-pending,
// running, stop-pending and stopped (with checkpoints and wait hints), turns
// the stop and shutdown controls into the program's own stop, and reports a
// start that failed with the program's exit code and its reason. The
// program gives it two callbacks, "run until the stop is asked" and "ask it
// to stop", so the console mode and the service mode share one start and
// one stop. What the control manager does not give a service: a current
// folder of its own (it is the system folder) and standard streams (they go
// nowhere): a service writes to its log only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/service_control_rules.h"

namespace zxservice {

// ---- The client side ---------------------------------------------------------------

struct ServiceRegistration {
  std::string name = kDefaultServiceName;
  std::string displayName;         // empty: "ZENDARIX download service (NAME)"
  std::string description;         // empty: a sentence naming the program and its pipe
  bool autoStart = true;           // with the system; false: when asked (start, sc start)
  std::string account;             // empty: LocalSystem
  std::string password;            // for an account that has one
  std::string program;             // the program's full path
  std::vector<std::string> arguments;  // what follows the program on its command line
  RecoveryPlan recovery;
};

// Registers the service. Its recovery is read back afterwards: a control
// manager that keeps none (Wine's) gives a note, not a failure.
ControlOutcome InstallService(const ServiceRegistration& registration);
// Stops the service when it runs (waiting up to `waitMs`), then removes it.
ControlOutcome UninstallService(const std::string& name, uint32_t waitMs);
// Starts it and waits until it runs, or stopped (a failed start: its exit
// code), or stopped advancing, or `waitMs` passed. Running already: 0.
ControlOutcome StartInstalled(const std::string& name, uint32_t waitMs);
// Asks it to stop and waits until it has stopped, or `waitMs` passed.
ControlOutcome StopInstalled(const std::string& name, uint32_t waitMs);
// The service's state. False (with the outcome) only when the control
// manager cannot be asked; an unregistered service is a state.
bool QueryInstalled(const std::string& name, ServiceState* state, ControlOutcome* failure);
// The recovery the control manager keeps for the service.
bool QueryRecovery(const std::string& name, RecoveryRead* read, ControlOutcome* failure);

// ---- The service side ----------------------------------------------------------------

// Passed to the program's run callback: each step of its start and its stop
// is a checkpoint with the time the step may take.
class ServiceProgress {
 public:
  virtual ~ServiceProgress() = default;
  virtual void Starting(uint32_t waitHintMs) = 0;
  // Serving: from now on the stop and shutdown controls are taken.
  virtual void Running() = 0;
  virtual void Stopping(uint32_t waitHintMs) = 0;
};

// How the run ended: 0 stopped cleanly; anything else is a failure (the
// console mode's exit code: 1 the pipe is taken, 2 bad options or
// configuration), reported as the service's own exit code, with the reason.
struct ServiceExit {
  uint32_t code = 0;
  std::string reason;
};

struct ServiceBody {
  // Runs the service until the stop is asked; on the dispatcher's service
  // thread.
  std::function<ServiceExit(ServiceProgress& progress)> run;
  // Asks `run` to end, as Ctrl+C does in the console; on the control
  // handler's thread, once per stop or shutdown control.
  std::function<void()> stop;
  // The service side's own lines (a failed start and its reason, a control
  // it does not know); the program's log.
  std::function<void(const std::string& line)> log;
};

// Exit code of RunAsService when the process was not started by the control
// manager (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT): started by hand.
constexpr int kNotStartedAsService = 2;

// Runs `body` as service `name`. Returns when the service has stopped: the
// run's exit code, or kNotStartedAsService. "Stopped" is reported last: once it is, the control
// manager may end the process, so everything is done before.
int RunAsService(const std::string& name, const ServiceBody& body);

}  // namespace zxservice
