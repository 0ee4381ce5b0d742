// What the reliability tests share: the run size, a watchdog that ends a
// stuck run with a message, the completion message number, hostile plans
// turned into fake-service replies, and the figure lines.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reliability/hostile_model.h"
#include "rig/fake_service.h"

namespace reliability {

// ZX_FULL non-empty in the environment: the full size (`./run soak`).
bool FullSize();

// Ends the process with a message on standard error when no Beat() came for
// `quietMs`: a hang fails the run at once, with what it was doing, instead of
// waiting for CTest's timeout.
class Watchdog {
 public:
  Watchdog(const char* what, DWORD quietMs);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Progress; `doing` says what comes next (kept for the message).
  void Beat(const std::string& doing);

 private:
  static DWORD WINAPI Main(void* self);
  const char* what_;
  DWORD quietMs_;
  HANDLE stop_;
  HANDLE thread_;
  CRITICAL_SECTION lock_;
  DWORD lastBeat_;
  std::string doing_;
};

// The completion message number the tests' downloads ask for (their
// rig::MessageWindow takes it from the queue).
constexpr UINT kCompletionMessage = WM_APP + 0x39;

// The fake service's answer for a plan.
rig::Reply ToReply(const hostile::ReplyPlan& plan);

// The (rtn, rsn) of every line of both error-log files, file 1 first.
std::vector<hostile::Code> ErrorCodes(const std::string& logDirectory);
// Both error-log files removed (between calls: the library holds no log
// file open), so that the next call's lines stand alone.
void RemoveErrorLogs(const std::string& logDirectory);

// The process's handles, counted like rig::CountProcessHandles (asking about
// each handle value) but only up to a bound fixed when it is made: the
// highest value then in use plus room for 256 more. Wine hands out the
// lowest free value, so a handle made later lies below that bound unless
// more than 256 were made; a count every round stays cheap on a loaded
// wineserver.
class HandleCounter {
 public:
  HandleCounter();
  long Count() const;

 private:
  uintptr_t limit_;
};

}  // namespace reliability
