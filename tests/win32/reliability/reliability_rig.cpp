/*
 * Backs the reliability tests with a hang detector, the choice of run size, the mapping from
 * hostile plans to fake-service replies, and error-log and handle readings. The watchdog's own
 * thread polls the time of the last beat, which it shares with the beating threads under one lock,
 * and ends the process once the quiet limit is reached.
 */
#include "reliability/reliability_rig.h"

#include <cstdio>
#include <cstdlib>

#include "rig/leak_count.h"
#include "rig/log_files.h"

namespace reliability {

bool FullSize() {
  const char* full = getenv("ZX_FULL");
  // Any non-empty value counts, so even ZX_FULL=0 selects the full size.
  return full != nullptr && full[0] != '\0';
}

Watchdog::Watchdog(const char* what, DWORD quietMs)
    : what_(what), quietMs_(quietMs), stop_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      thread_(nullptr), lastBeat_(GetTickCount()) {
  // The lock must exist before the thread starts, since Main enters it.
  InitializeCriticalSection(&lock_);
  thread_ = CreateThread(nullptr, 0, &Watchdog::Main, this, 0, nullptr);
}

Watchdog::~Watchdog() {
  SetEvent(stop_);
  if (thread_ != nullptr) {
    // Main still uses the event and the lock until it returns, so both are released only after
    // this wait.
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  CloseHandle(stop_);
  DeleteCriticalSection(&lock_);
}

void Watchdog::Beat(const std::string& doing) {
  EnterCriticalSection(&lock_);
  lastBeat_ = GetTickCount();
  doing_ = doing;
  LeaveCriticalSection(&lock_);
}

DWORD WINAPI Watchdog::Main(void* self) {
  auto* dog = static_cast<Watchdog*>(self);
  while (WaitForSingleObject(dog->stop_, 250) == WAIT_TIMEOUT) {
    EnterCriticalSection(&dog->lock_);
    // Unsigned subtraction survives the tick counter's wrap: 0x00000100 - 0xFFFFFF00 gives 0x200,
    // 512 ms.
    const DWORD quiet = GetTickCount() - dog->lastBeat_;
    const std::string doing = dog->doing_;
    LeaveCriticalSection(&dog->lock_);
    if (quiet < dog->quietMs_) continue;
    fprintf(stderr, "watchdog: %s made no progress for %lu ms; stuck at: %s\n", dog->what_,
            static_cast<unsigned long>(quiet), doing.c_str());
    // TerminateProcess does not flush stdio buffers, so pending output would be lost.
    fflush(stderr);
    fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
  }
  return 0;
}

rig::Reply ToReply(const hostile::ReplyPlan& plan) {
  using hostile::Shape;
  switch (plan.shape) {
    case Shape::Sound:
      return rig::Reply::Normal(plan.body);
    case Shape::ShortAnnounce:
      return rig::Reply::Excess(plan.announced, plan.body);
    case Shape::CloseAfterReply:
      return rig::Reply::Truncated(static_cast<uint32_t>(plan.body.size()), plan.body);
    case Shape::CloseBeforeReply:
      return rig::Reply::Close();
    case Shape::CutInBody:
    case Shape::HugeAnnounce:
      return rig::Reply::Truncated(plan.announced, plan.body);
    case Shape::CutInHeader:
      return rig::Reply::HeaderShort(plan.announced);
  }
  return rig::Reply::Close();
}

std::vector<hostile::Code> ErrorCodes(const std::string& logDirectory) {
  std::vector<hostile::Code> codes = rig::ReadErrorCodes(logDirectory + "\\zendarix.1");
  for (const hostile::Code& code : rig::ReadErrorCodes(logDirectory + "\\zendarix.2")) {
    codes.push_back(code);
  }
  return codes;
}

void RemoveErrorLogs(const std::string& logDirectory) {
  DeleteFileA((logDirectory + "\\zendarix.1").c_str());
  DeleteFileA((logDirectory + "\\zendarix.2").c_str());
}

// Handle values are multiples of four, so 256 more handles span 1024 values.
HandleCounter::HandleCounter() : limit_(rig::HighestHandle() + 4 * 256) {}

long HandleCounter::Count() const { return rig::CountProcessHandles(limit_); }

}  // namespace reliability
