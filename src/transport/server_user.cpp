#include "transport/server_user.h"

#include <cstring>

#include "win32/guards.h"

namespace {

// A SID the system placed inside `buffer` (of `size` bytes) at `at`, copied
// into `sid`: its length, or 0 when it does not lie wholly inside.
size_t CopySid(const uint8_t* buffer, size_t size, const void* at, uint8_t sid[kSidSizeMax]) {
  const uint8_t* p = static_cast<const uint8_t*>(at);
  if (p < buffer || p >= buffer + size) return 0;
  const size_t length = SidLength(p, static_cast<size_t>(buffer + size - p));
  if (length == 0 || length > kSidSizeMax) return 0;
  memcpy(sid, p, length);
  return length;
}

size_t Fail(CallFailure* failure, const char* call, DWORD error) {
  *failure = CallFailure{call, error};
  return 0;
}

}  // namespace

DWORD PipeServerProcessId(HANDLE pipe, CallFailure* failure) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) {
    Fail(failure, "GetNamedPipeServerProcessId", GetLastError());
    return 0;
  }
  if (pid == 0) Fail(failure, "GetNamedPipeServerProcessId", ERROR_INVALID_DATA);
  return pid;
}

size_t ProcessUser(HANDLE process, uint8_t sid[kSidSizeMax], CallFailure* failure) {
  HANDLE opened = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &opened)) {
    return Fail(failure, "OpenProcessToken", GetLastError());
  }
  ScopedHandle token(opened);
  union {
    TOKEN_USER user;
    uint8_t bytes[sizeof(TOKEN_USER) + kSidSizeMax];
  } info;
  DWORD needed = 0;
  if (!GetTokenInformation(token.get(), TokenUser, &info, sizeof(info), &needed)) {
    return Fail(failure, "GetTokenInformation", GetLastError());
  }
  const size_t length = CopySid(info.bytes, sizeof(info), info.user.User.Sid, sid);
  return length != 0 ? length : Fail(failure, "GetTokenInformation", ERROR_INVALID_SID);
}

size_t PipeOwner(HANDLE pipe, uint8_t sid[kSidSizeMax], CallFailure* failure) {
  // A self-relative descriptor with only its owner: the header and one SID.
  union {
    SECURITY_DESCRIPTOR_RELATIVE header;
    uint8_t bytes[sizeof(SECURITY_DESCRIPTOR_RELATIVE) + kSidSizeMax + 64];
  } descriptor;
  DWORD needed = 0;
  if (!GetKernelObjectSecurity(pipe, OWNER_SECURITY_INFORMATION, &descriptor, sizeof(descriptor),
                               &needed)) {
    return Fail(failure, "GetKernelObjectSecurity", GetLastError());
  }
  const uint8_t* owner = nullptr;
  const size_t size = needed != 0 && needed < sizeof(descriptor) ? needed : sizeof(descriptor);
  // Under Wine a pipe's descriptor has no owner.
  if (DescriptorOwner(descriptor.bytes, size, &owner) == 0) {
    return Fail(failure, "GetKernelObjectSecurity", ERROR_INVALID_OWNER);
  }
  return CopySid(descriptor.bytes, size, owner, sid);
}

HANDLE OpenServerProcess(DWORD pid, CallFailure* failure) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) Fail(failure, "OpenProcess", GetLastError());
  return process;
}

void FindPipeServer(HANDLE pipe, DWORD pid, HANDLE process, const CallFailure& failure,
                    const uint8_t* host, size_t hostSize, PipeServerFinding* finding) {
  finding->pid = pid;
  finding->user = ServerUser::kUnknown;
  finding->fromOwner = false;
  finding->sidSize = 0;
  finding->process = failure;
  finding->owner = CallFailure{nullptr, 0};
  if (process != nullptr) finding->sidSize = ProcessUser(process, finding->sid, &finding->process);
  if (finding->sidSize != 0) {
    finding->user = ClassifyServerUser(host, hostSize, finding->sid, finding->sidSize, false);
    if (finding->user != ServerUser::kUnknown) return;
  }
  // The server's process could not be looked at (or its user not judged):
  // the pipe's owner is the user that created it, or a group of that
  // user's that the system lets own what it creates.
  uint8_t owner[kSidSizeMax];
  const size_t ownerSize = PipeOwner(pipe, owner, &finding->owner);
  if (ownerSize == 0) return;
  const ServerUser user = ClassifyServerUser(host, hostSize, owner, ownerSize, true);
  if (user == ServerUser::kUnknown && finding->sidSize != 0) return;
  finding->user = user;
  finding->fromOwner = true;
  finding->sidSize = ownerSize;
  memcpy(finding->sid, owner, ownerSize);
}
