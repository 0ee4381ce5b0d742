// Who serves a pipe, asked of the system: the server's process id, the user
// of that process's token and, where the process cannot be looked at (a
// process of another user usually cannot be opened at all), the pipe's
// owner. No state and no logging: the library's check
// (transport/server_check.h) and zxhost doctor both ask this way; the
// decision is pure code (transport/server_trust.h).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "transport/server_trust.h"

// A system call that failed: its name and its last-error value. `call` is
// null when none failed.
struct CallFailure {
  const char* call;
  DWORD error;
};

// The process id of the pipe's server; 0 with *failure set when it cannot
// be had (a server process id of 0 counts as none).
DWORD PipeServerProcessId(HANDLE pipe, CallFailure* failure);

// The user of `process`'s token into `sid`: its length, or 0 with *failure set.
size_t ProcessUser(HANDLE process, uint8_t sid[kSidSizeMax], CallFailure* failure);

// The owner of the pipe (of its security descriptor) into `sid`: its
// length, or 0 with *failure set.
size_t PipeOwner(HANDLE pipe, uint8_t sid[kSidSizeMax], CallFailure* failure);

// What was found of a pipe's server.
struct PipeServerFinding {
  DWORD pid;              // 0: not known
  ServerUser user;        // kUnknown: who it is cannot be told
  bool fromOwner;         // `sid` is the pipe's owner, not the process's user
  size_t sidSize;         // 0: none read
  uint8_t sid[kSidSizeMax];
  CallFailure process;    // what failed of the process's user (call null: nothing)
  CallFailure owner;      // what failed of the pipe's owner, when it was asked
};

// The server's process, opened for PROCESS_QUERY_LIMITED_INFORMATION, or
// null with *failure set.
HANDLE OpenServerProcess(DWORD pid, CallFailure* failure);

// Who serves `pipe` for a host of user `host` (null: unknown): the user of
// the server's `process` (null: it could not be opened, as `failure` says),
// else the pipe's owner. `pid` is the server's process id (0: unknown).
void FindPipeServer(HANDLE pipe, DWORD pid, HANDLE process, const CallFailure& failure,
                    const uint8_t* host, size_t hostSize, PipeServerFinding* finding);
