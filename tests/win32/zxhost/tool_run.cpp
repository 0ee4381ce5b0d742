#include "zxhost/tool_run.h"

#include <algorithm>
#include <cstdio>

#include "rig/host_fixture.h"
#include "service/command_line.h"

namespace zxtest {

namespace {

// Takes what the pipe holds now, without waiting for more.
void TakeAvailable(HANDLE pipe, std::string* to) {
  DWORD available = 0;
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, available < sizeof(buffer) ? available : sizeof(buffer), &got, nullptr) ||
        got == 0) {
      return;
    }
    to->append(buffer, got);
  }
}

}  // namespace

ToolRun RunTool(const std::string& program, const std::vector<std::string>& args, DWORD timeoutMs,
                const std::string& input) {
  ToolRun run{-1, "", ""};
  std::string line = zxservice::QuoteArgument(rig::BuildDirectory() + "\\" + program);
  for (const std::string& a : args) line += " " + zxservice::QuoteArgument(a);

  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return run;
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    CloseHandle(outRead);
    CloseHandle(outWrite);
    return run;
  }
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileA(input.empty() ? "NUL" : input.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA startup;
  ZeroMemory(&startup, sizeof(startup));
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process;
  std::vector<char> commandLine(line.begin(), line.end());
  commandLine.push_back('\0');
  const BOOL started = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    run.err = "cannot start " + line;
    CloseHandle(outRead);
    CloseHandle(errRead);
    return run;
  }
  // Polled rather than read to end of file: a process the program starts
  // (Wine's desktop process, for one) may inherit the pipes and keep them
  // open long after the program has ended.
  const DWORD start = GetTickCount();
  for (;;) {
    TakeAvailable(outRead, &run.out);
    TakeAvailable(errRead, &run.err);
    if (WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(process.hProcess, &code);
      run.exitCode = static_cast<int>(code);
      break;
    }
    if (GetTickCount() - start > timeoutMs) {
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, 5000);
      break;
    }
  }
  TakeAvailable(outRead, &run.out);
  TakeAvailable(errRead, &run.err);
  CloseHandle(outRead);
  CloseHandle(errRead);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  for (std::string* text : {&run.out, &run.err}) {
    text->erase(std::remove(text->begin(), text->end(), '\r'), text->end());
  }
  return run;
}

TestHost::TestHost(const char* tag) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof(temp), temp);
  char name[64];
  snprintf(name, sizeof(name), "zx%s-%lu-%lu\\", tag, GetCurrentProcessId(), GetTickCount());
  scratch = std::string(temp) + name;
  CreateDirectoryA(scratch.c_str(), nullptr);
  logRoot = scratch + "logs\\";
  // The tag keeps tests of one process apart, the process id tests of others.
  uint32_t salt = 0;
  for (const char* c = tag; *c != '\0'; ++c) salt = salt * 31 + static_cast<unsigned char>(*c);
  // The process id fills the digits above the lowest two, and the low byte of the tag's hash is
  // mixed into the top two: process 0x1234 and hash byte 0x5A give 5A123400.
  snprintf(name, sizeof(name), "%08lX", static_cast<unsigned long>((GetCurrentProcessId() << 8) ^ (salt << 24)));
  pipeId = name;
  suffix = std::string(tag) + std::to_string(GetCurrentProcessId());
}

TestHost::~TestHost() { rig::RemoveTree(scratch); }

std::string TestHost::pipeName() const { return "\\\\.\\pipe\\VELDA_FIFDL_PIPE_" + pipeId + "_" + suffix; }

ToolRun TestHost::Zxhost(const std::vector<std::string>& command) const {
  std::vector<std::string> args;
  if (std::find(command.begin(), command.end(), "--inherit") == command.end()) {
    args = {"--pipe-id", pipeId, "--suffix", suffix, "--log-root", logRoot};
  }
  args.insert(args.end(), command.begin(), command.end());
  return RunTool("zxhost.exe", args);
}

std::string FillIn(std::string text, const Fields& fields) {
  for (const auto& f : fields) {
    // The search starts again from the beginning after each replacement, so a value must not
    // contain its own placeholder.
    for (size_t at; (at = text.find(f.first)) != std::string::npos;) text.replace(at, f.first.size(), f.second);
  }
  return text;
}

RegistryScope::RegistryScope() : mutex_(CreateMutexA(nullptr, FALSE, "zendarix-zxhost-tests-registry")) {
  if (mutex_ != nullptr) WaitForSingleObject(mutex_, INFINITE);  // abandoned is fine too
}

RegistryScope::~RegistryScope() {
  if (mutex_ == nullptr) return;
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
}

void SetSetupPathValue(const std::string* path, DWORD type) {
  constexpr char kKey[] = "Software\\dornvik\\VELDA\\Localinformation\\Web";
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return;
  }
  if (path == nullptr) {
    RegDeleteValueA(key, "SetupPath");
  } else {
    // The size of a registry string counts its terminating null, hence the + 1.
    RegSetValueExA(key, "SetupPath", 0, type, reinterpret_cast<const BYTE*>(path->c_str()),
                   static_cast<DWORD>(path->size() + 1));
  }
  RegCloseKey(key);
}

}  // namespace zxtest
