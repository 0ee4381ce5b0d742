// build/win32/zxlog.exe run as a host's script would run it.
#pragma once

#include <windows.h>

#include <string>

#include "rig/host_fixture.h"

namespace zxtest {

// Runs build/win32/zxlog.exe as a script would; its standard output.
inline int RunProgram(const std::string& arguments, const std::string& scratch, std::string* out) {
  const std::string outPath = scratch + "\\zxlog.out";
  // TRUE makes the file handle inheritable. Together with the TRUE passed to CreateProcessA it
  // lets the child write to this file; without either, its output would be lost.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE file = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = file;
  // Both streams share one file, so `out` also holds the messages written to standard error.
  si.hStdError = file;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  // A std::string rather than a literal, because CreateProcessA takes a writable command line.
  std::string command = "\"" + rig::BuildDirectory() + "\\zxlog.exe\" " + arguments;
  // Stays -1 when the program cannot be started or is still running after 30 seconds.
  DWORD code = static_cast<DWORD>(-1);
  if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(file);
  rig::ReadWholeFile(outPath, out);
  return static_cast<int>(code);
}

}  // namespace zxtest
