#include "rig/child_host.h"

#include <cstdio>

namespace rig {
namespace {

std::string Quoted(const std::string& s) {
  if (!s.empty() && s.find_first_of(" \t\"") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\\\"") : std::string(1, c);
  return q + "\"";
}

}  // namespace

ChildHost::ChildHost(HostEnvironment& env, const std::vector<std::string>& command,
                     const std::string& tag) {
  const std::string logRoot = env.scratch() + "host-" + tag + "\\";
  CreateDirectoryA(logRoot.c_str(), nullptr);
  CreateDirectoryA((logRoot + "ADM").c_str(), nullptr);
  output_ = env.scratch() + "host-" + tag + ".out";
  char pipeId[16];
  snprintf(pipeId, sizeof(pipeId), "%08X", static_cast<unsigned>(env.block().pipeId));
  // The log root without its trailing "\": before a closing quote it would escape it.
  std::string line = Quoted(BuildDirectory() + "\\zxhost.exe") + " --pipe-id " + pipeId +
                     " --suffix " + Quoted(env.block().pipeSuffix) + " --log-root " +
                     Quoted(logRoot.substr(0, logRoot.size() - 1));
  for (const std::string& a : command) line += " " + Quoted(a);
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE out = CreateFileA(output_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = out;
  if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &process_))
    process_ = PROCESS_INFORMATION{};
  CloseHandle(out);
}

ChildHost::~ChildHost() {
  if (process_.hProcess == nullptr) return;
  if (WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0) Kill();
  CloseHandle(process_.hThread);
  CloseHandle(process_.hProcess);
}

DWORD ChildHost::Wait(DWORD boundMs) {
  DWORD code = STILL_ACTIVE;
  if (process_.hProcess != nullptr && WaitForSingleObject(process_.hProcess, boundMs) == WAIT_OBJECT_0)
    GetExitCodeProcess(process_.hProcess, &code);
  return code;
}

void ChildHost::Kill() {
  if (process_.hProcess == nullptr) return;
  TerminateProcess(process_.hProcess, 9);
  WaitForSingleObject(process_.hProcess, 20000);
}

std::string ChildHost::Output() const {
  std::string bytes;
  ReadWholeFile(output_, &bytes);
  return bytes;
}

}  // namespace rig
