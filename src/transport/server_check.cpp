#include "transport/server_check.h"

#include <cstring>

#include "win32/guards.h"
#include "log/error_codes.h"
#include "log/log_format.h"
#include "log/log_writer.h"
#include "transport/server_trust.h"
#include "transport/server_user.h"

namespace {

// Zero-initialised: nothing kept, the host's user not read yet.
SRWLOCK g_serverLock = SRWLOCK_INIT;
ServerVerdicts g_verdicts;
uint8_t g_hostSid[kSidSizeMax];
size_t g_hostSidSize;

// The host's own user, read once and then kept: its length, or 0 with
// *failure set.
size_t HostUser(uint8_t sid[kSidSizeMax], CallFailure* failure) {
  AcquireSRWLockShared(&g_serverLock);
  size_t size = g_hostSidSize;
  memcpy(sid, g_hostSid, size);
  ReleaseSRWLockShared(&g_serverLock);
  if (size != 0) return size;
  size = ProcessUser(GetCurrentProcess(), sid, failure);
  if (size == 0) return 0;
  AcquireSRWLockExclusive(&g_serverLock);
  memcpy(g_hostSid, sid, size);
  g_hostSidSize = size;
  ReleaseSRWLockExclusive(&g_serverLock);
  return size;
}

bool FindKept(DWORD pid, uint64_t created, PipeServerFinding* finding) {
  AcquireSRWLockShared(&g_serverLock);
  const ServerVerdict* kept = FindServerVerdict(g_verdicts, pid, created);
  if (kept != nullptr) {
    finding->user = kept->user;
    finding->sidSize = kept->sidSize;
    memcpy(finding->sid, kept->sid, kept->sidSize);
  }
  ReleaseSRWLockShared(&g_serverLock);
  return kept != nullptr;
}

void Keep(const PipeServerFinding& finding, uint64_t created) {
  ServerVerdict verdict;
  verdict.pid = finding.pid;
  verdict.created = created;
  verdict.user = finding.user;
  verdict.sidSize = static_cast<uint8_t>(finding.sidSize);
  memcpy(verdict.sid, finding.sid, finding.sidSize);
  AcquireSRWLockExclusive(&g_serverLock);
  KeepServerVerdict(&g_verdicts, verdict);
  ReleaseSRWLockExclusive(&g_serverLock);
}

// The creation time of `process`, or 0 when it cannot be read.
uint64_t CreationTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return static_cast<uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

// `before`, `what`, then "CALL failed, error XXXXXXXX"; nothing when no
// call failed.
int AppendFailure(char* out, const char* before, const char* what, const CallFailure& failure) {
  if (failure.call == nullptr) return 0;
  return wsprintfA(out, "%s%s%s failed, error %08X", before, what, failure.call,
                   static_cast<unsigned>(failure.error));
}

// The record's value: "1234 S-1-5-21-...-1000 own user", "1234 S-1-5-...
// another user: refused", "1234 owner S-1-5-18 system (OpenProcess failed,
// error 00000005)", "1234 unchecked: OpenProcess failed, error 00000005;
// GetKernelObjectSecurity failed, error 00000005".
void TraceServer(const PipeServerFinding& f, const CallFailure& host) {
  if (!TraceOn()) return;
  char text[640];
  int n = f.pid != 0 ? wsprintfA(text, "%lu", static_cast<unsigned long>(f.pid))
                     : wsprintfA(text, "unknown");
  if (f.user != ServerUser::kUnknown) {
    char sid[kSidTextSize];
    FormatSid(f.sid, f.sidSize, sid);
    n += wsprintfA(text + n, "%s %s %s", f.fromOwner ? " owner" : "", sid, ServerUserName(f.user));
    if (f.user == ServerUser::kOther) n += wsprintfA(text + n, ": refused");
    if (f.fromOwner && f.process.call != nullptr) {
      n += AppendFailure(text + n, " (", "", f.process);
      n += wsprintfA(text + n, ")");
    }
  } else {
    n += wsprintfA(text + n, " unchecked");
    const struct {
      const char* what;
      const CallFailure* failure;
    } failures[] = {{"the host's user: ", &host}, {"", &f.process}, {"", &f.owner}};
    const char* before = ": ";
    for (const auto& each : failures) {
      const int added = AppendFailure(text + n, before, each.what, *each.failure);
      if (added != 0) before = "; ";
      n += added;
    }
  }
  LogTrace(nullptr, kKeyPipeServer, text, -1);
}

}  // namespace

uint32_t CheckPipeServer(HANDLE pipe) {
  const DWORD lastError = GetLastError();
  PipeServerFinding finding = {};
  CallFailure failure{nullptr, 0};
  CallFailure hostFailure{nullptr, 0};
  const DWORD pid = PipeServerProcessId(pipe, &failure);
  ScopedHandle process(pid != 0 ? OpenServerProcess(pid, &failure) : nullptr);
  const uint64_t created = process.valid() ? CreationTime(process.get()) : 0;
  finding.pid = pid;
  if (created == 0 || !FindKept(pid, created, &finding)) {
    uint8_t host[kSidSizeMax];
    const size_t hostSize = HostUser(host, &hostFailure);
    FindPipeServer(pipe, pid, process.get(), failure, hostSize != 0 ? host : nullptr, hostSize,
                   &finding);
    // Only a verdict on the process's own user is kept: the pipe's owner
    // is no fact about the process.
    if (created != 0 && !finding.fromOwner && finding.user != ServerUser::kUnknown) {
      Keep(finding, created);
    }
  }
  TraceServer(finding, hostFailure);
  if (finding.user == ServerUser::kOther) {
    SetLastError(ERROR_ACCESS_DENIED);
    return kRsnUntrustedServer;
  }
  SetLastError(lastError);
  return 0;
}

void ReleaseServerVerdicts() {
  AcquireSRWLockExclusive(&g_serverLock);
  memset(&g_verdicts, 0, sizeof(g_verdicts));
  g_hostSidSize = 0;
  ReleaseSRWLockExclusive(&g_serverLock);
}
