#include "rig/server_user.h"

#include <sddl.h>

#include <cstring>
#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

namespace rig {

namespace {

constexpr int kCalls = static_cast<int>(ServerCall::kNone);

struct Plan {
  ServerUserFake fake;
  std::vector<BYTE> user;   // binary SID
  std::vector<BYTE> owner;  // self-relative descriptor with that owner
  int calls[kCalls] = {};
  void* real[kCalls] = {};
  std::mutex lock;
  std::set<HANDLE> serverTokens;  // tokens opened on another process
};
Plan* g_serverPlan = nullptr;

template <typename F>
F Real(ServerCall call) {
  return reinterpret_cast<F>(g_serverPlan->real[static_cast<int>(call)]);
}

// Counts the call; true when it is the one to fail (its error set).
bool Failing(ServerCall call) {
  ++g_serverPlan->calls[static_cast<int>(call)];
  const std::vector<ServerCall>& fail = g_serverPlan->fake.fail;
  if (std::find(fail.begin(), fail.end(), call) == fail.end()) return false;
  SetLastError(g_serverPlan->fake.error);
  return true;
}

bool IsServerToken(HANDLE token) {
  std::lock_guard<std::mutex> hold(g_serverPlan->lock);
  return g_serverPlan->serverTokens.count(token) != 0;
}

BOOL WINAPI StubServerPid(HANDLE pipe, PULONG pid) {
  if (Failing(ServerCall::kServerPid)) return FALSE;
  return Real<decltype(&GetNamedPipeServerProcessId)>(ServerCall::kServerPid)(pipe, pid);
}

HANDLE WINAPI StubOpenProcess(DWORD access, BOOL inherit, DWORD pid) {
  if (Failing(ServerCall::kOpenProcess)) return nullptr;
  return Real<decltype(&OpenProcess)>(ServerCall::kOpenProcess)(access, inherit, pid);
}

BOOL WINAPI StubProcessTimes(HANDLE process, LPFILETIME created, LPFILETIME exited,
                             LPFILETIME kernel, LPFILETIME user) {
  if (Failing(ServerCall::kProcessTimes)) return FALSE;
  return Real<decltype(&GetProcessTimes)>(ServerCall::kProcessTimes)(process, created, exited,
                                                                     kernel, user);
}

BOOL WINAPI StubOpenToken(HANDLE process, DWORD access, PHANDLE token) {
  const bool server = process != GetCurrentProcess();
  if (Failing(server ? ServerCall::kOpenToken : ServerCall::kHostToken)) return FALSE;
  const BOOL ok = Real<decltype(&OpenProcessToken)>(ServerCall::kOpenToken)(process, access, token);
  if (ok) {
    // Handle values are reused: each open says afresh whose token it is.
    std::lock_guard<std::mutex> hold(g_serverPlan->lock);
    if (server) {
      g_serverPlan->serverTokens.insert(*token);
    } else {
      g_serverPlan->serverTokens.erase(*token);
    }
  }
  return ok;
}

BOOL WINAPI StubTokenUser(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID into, DWORD size,
                          PDWORD needed) {
  if (kind != TokenUser || !IsServerToken(token)) {
    return Real<decltype(&GetTokenInformation)>(ServerCall::kTokenUser)(token, kind, into, size,
                                                                        needed);
  }
  if (Failing(ServerCall::kTokenUser)) return FALSE;
  const std::vector<BYTE>& sid = g_serverPlan->user;
  if (sid.empty()) {
    return Real<decltype(&GetTokenInformation)>(ServerCall::kTokenUser)(token, kind, into, size,
                                                                        needed);
  }
  *needed = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
  if (size < *needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* user = static_cast<TOKEN_USER*>(into);
  BYTE* at = static_cast<BYTE*>(into) + sizeof(TOKEN_USER);
  memcpy(at, sid.data(), sid.size());
  user->User.Sid = at;
  user->User.Attributes = 0;
  return TRUE;
}

BOOL WINAPI StubPipeOwner(HANDLE object, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR into,
                          DWORD size, LPDWORD needed) {
  if (Failing(ServerCall::kPipeOwner)) return FALSE;
  const std::vector<BYTE>& descriptor = g_serverPlan->owner;
  if (descriptor.empty()) {
    return Real<decltype(&GetKernelObjectSecurity)>(ServerCall::kPipeOwner)(object, what, into,
                                                                            size, needed);
  }
  *needed = static_cast<DWORD>(descriptor.size());
  if (size < *needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(into, descriptor.data(), descriptor.size());
  return TRUE;
}

std::vector<BYTE> SidBytes(const std::string& text) {
  PSID sid = nullptr;
  if (text.empty() || !ConvertStringSidToSidA(text.c_str(), &sid)) return {};
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  std::vector<BYTE> out(bytes, bytes + GetLengthSid(sid));
  LocalFree(sid);
  return out;
}

// A self-relative descriptor with only `owner`, made by the system.
std::vector<BYTE> OwnerDescriptor(std::vector<BYTE> owner) {
  if (owner.empty()) return {};
  SECURITY_DESCRIPTOR absolute;
  InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorOwner(&absolute, owner.data(), FALSE);
  DWORD size = 0;
  MakeSelfRelativeSD(&absolute, nullptr, &size);
  std::vector<BYTE> out(size);
  if (!MakeSelfRelativeSD(&absolute, out.data(), &size)) return {};
  return out;
}

}  // namespace

ServerUserInjector::ServerUserInjector(HMODULE module, const ServerUserFake& fake)
    : pid_(module, "KERNEL32.dll", "GetNamedPipeServerProcessId", reinterpret_cast<void*>(&StubServerPid)),
      process_(module, "KERNEL32.dll", "OpenProcess", reinterpret_cast<void*>(&StubOpenProcess)),
      times_(module, "KERNEL32.dll", "GetProcessTimes", reinterpret_cast<void*>(&StubProcessTimes)),
      token_(module, "ADVAPI32.dll", "OpenProcessToken", reinterpret_cast<void*>(&StubOpenToken)),
      tokenUser_(module, "ADVAPI32.dll", "GetTokenInformation", reinterpret_cast<void*>(&StubTokenUser)),
      owner_(module, "ADVAPI32.dll", "GetKernelObjectSecurity", reinterpret_cast<void*>(&StubPipeOwner)) {
  delete g_serverPlan;
  g_serverPlan = new Plan();
  g_serverPlan->fake = fake;
  g_serverPlan->user = SidBytes(fake.user);
  g_serverPlan->owner = OwnerDescriptor(SidBytes(fake.owner));
  // In the order of ServerCall; the host's token goes through kOpenToken's.
  const ImportPatch* patches[] = {&pid_, &process_, &times_, &token_, &tokenUser_, &owner_};
  for (size_t i = 0; i < sizeof(patches) / sizeof(patches[0]); ++i) {
    g_serverPlan->real[i] = patches[i]->original();
  }
}

ServerUserInjector::~ServerUserInjector() = default;

bool ServerUserInjector::active() const {
  const bool users = (g_serverPlan->fake.user.empty() || !g_serverPlan->user.empty()) &&
                     (g_serverPlan->fake.owner.empty() || !g_serverPlan->owner.empty());
  return users && pid_.active() && process_.active() && times_.active() && token_.active() &&
         tokenUser_.active() && owner_.active();
}

int ServerUserInjector::Calls(ServerCall call) {
  return g_serverPlan == nullptr ? 0 : g_serverPlan->calls[static_cast<int>(call)];
}

namespace {

// This process's user as text: its SID, or with `account` its account's
// name; empty when it cannot be read.
std::string OwnUser(bool account) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  BYTE buffer[256];
  DWORD size = 0;
  std::string text;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    char* sid = nullptr;
    char name[256];
    char domain[256];
    DWORD nameSize = sizeof(name);
    DWORD domainSize = sizeof(domain);
    SID_NAME_USE use;
    if (!account && ConvertSidToStringSidA(user, &sid)) {
      text = sid;
      LocalFree(sid);
    } else if (account && LookupAccountSidA(nullptr, user, name, &nameSize, domain, &domainSize, &use)) {
      text = std::string(domain) + "\\" + name;
    }
  }
  CloseHandle(token);
  return text;
}

}  // namespace

std::string OwnUserSid() { return OwnUser(false); }

std::string OwnUserAccount() { return OwnUser(true); }

}  // namespace rig
