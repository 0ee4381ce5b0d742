// The demo host: publishes what ZENDARIX.DLL reads from its surroundings
// (host block, VELDAWEB_SHARE, trace switch, install directory) and runs a
// host process that calls every export and prints what comes back.
//
// The library reads the host block and the trace switch once, when it is
// attached, and it is attached before main() of any program linked with its
// import library. So the program runs twice: the outer run publishes, then
// starts itself again with "--calls"; that inner run inherits the mapping
// handle and the environment and is the one that loads the library.
#pragma once

#include <windows.h>

struct HostOptions {
  DWORD pipeId;
  char suffix[64];
  char logRoot[MAX_PATH];   // ends in "\"
  char setupPath[MAX_PATH]; // empty: leave "SetupPath" as it is
  char dataFile[MAX_PATH];
  char etcFile[MAX_PATH];
  char url[1024];
  DWORD waitMs;             // longest wait for a completion message
  bool trace;
  bool calls;               // the inner run
};

bool ParseHostOptions(int argc, char** argv, HostOptions* options);

// The inner run: every export in turn. Returns the number of calls whose
// outcome was not the one the demo service gives.
int RunCalls(const HostOptions& options);
