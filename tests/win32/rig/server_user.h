// Who serves the pipe, as a module learns it, replaced: under Wine every
// process runs as one user and a pipe has no owner, so a server of another
// user is made by rewriting the module's imports that ask (the server's
// process id, its process, its times, its token and the token's user, the
// pipe's security descriptor). For the life of a ServerUserInjector the
// stubs forward, except that
//
// - the user of a server's token reads as `user` when one is given (the
//   host's own token, opened on GetCurrentProcess(), is left as it is),
// - the pipe's owner reads as `owner` when one is given,
// - the calls in `fail` fail with `error` (the token calls: a server's;
//   kHostToken: the host's own token, opened on GetCurrentProcess()).
//
//   rig::ServerUserInjector other(env.module(), {"S-1-5-21-7-7-7-1001"});
//
// One injector at a time per process.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "rig/iat_patch.h"

namespace rig {

enum class ServerCall {
  kServerPid,     // GetNamedPipeServerProcessId
  kOpenProcess,   // OpenProcess
  kProcessTimes,  // GetProcessTimes
  kOpenToken,     // OpenProcessToken of a process other than GetCurrentProcess()
  kTokenUser,     // GetTokenInformation(TokenUser) of such a token
  kPipeOwner,     // GetKernelObjectSecurity
  kHostToken,     // OpenProcessToken of GetCurrentProcess()
  kNone,
};

struct ServerUserFake {
  std::string user;   // the server's token user ("S-1-5-21-..."); empty: as it is
  std::string owner;  // the pipe's owner; empty: as the system gives it
  std::vector<ServerCall> fail;
  DWORD error = ERROR_ACCESS_DENIED;
};

class ServerUserInjector {
 public:
  ServerUserInjector(HMODULE module, const ServerUserFake& fake);
  ~ServerUserInjector();
  ServerUserInjector(const ServerUserInjector&) = delete;
  ServerUserInjector& operator=(const ServerUserInjector&) = delete;

  bool active() const;
  // Calls the stubs counted (kOpenToken and kTokenUser: a server's only),
  // also after the injector ended.
  static int Calls(ServerCall call);

 private:
  ImportPatch pid_;
  ImportPatch process_;
  ImportPatch times_;
  ImportPatch token_;
  ImportPatch tokenUser_;
  ImportPatch owner_;
};

// This process's user as the system writes it ("S-1-5-21-0-0-0-1000"), and
// its account's name ("VM\\root").
std::string OwnUserSid();
std::string OwnUserAccount();

}  // namespace rig
