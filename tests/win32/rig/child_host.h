// A host in a process of its own: zxhost.exe on the pipe of a test's host
// environment (its own log root, its output in a file), which the test can
// end at any moment, as a crashing host ends. For what needs hosts in other
// processes: a URL path, downloads and cancels that are each process's own.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "rig/host_fixture.h"

namespace rig {

class ChildHost {
 public:
  // Starts zxhost COMMAND with the block options of `env`; `tag` names its
  // log root and output file in the environment's scratch folder.
  ChildHost(HostEnvironment& env, const std::vector<std::string>& command, const std::string& tag);
  ~ChildHost();  // ends the process if it still runs
  ChildHost(const ChildHost&) = delete;
  ChildHost& operator=(const ChildHost&) = delete;

  bool started() const { return process_.hProcess != nullptr; }
  DWORD pid() const { return process_.dwProcessId; }
  // Waits (bounded) for the end: the exit code, or STILL_ACTIVE.
  DWORD Wait(DWORD boundMs);
  // Ends the process at once (TerminateProcess) and waits for it.
  void Kill();
  // What it wrote to its standard output and error so far.
  std::string Output() const;

 private:
  std::string output_;
  PROCESS_INFORMATION process_{};
};

}  // namespace rig
