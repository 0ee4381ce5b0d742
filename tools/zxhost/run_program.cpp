// zxhost run: starts a host program with the host block already published,
// so that a host linked at load time (its library loads before its main)
// finds the block, and with it its log, without code of its own.
#include <cstdio>
#include <vector>

#include "zxhost/zxhost.h"

#include <sddl.h>

namespace {

// The block as the program gets it: a handle that maps it for reading only,
// named by VELDAWEB_SHARE, inheritable. The mapping's own access list is
// narrowed first, so that no handle with more access can be had from that
// one (DuplicateHandle asks the mapping's access list for access beyond the
// handle's): the program cannot change the block. zxhost's own handle keeps
// the access it was made with. Null, with the last-error value, on failure.
HANDLE ReadOnlyBlock(HANDLE mapping) {
  PSECURITY_DESCRIPTOR readOnly = nullptr;
  // Protected, and only the owner's right to read it: the owner's implicit
  // right to change the access list goes too.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;RC;;;OW)", SDDL_REVISION_1,
                                                            &readOnly, nullptr)) {
    return nullptr;
  }
  const BOOL narrowed = SetKernelObjectSecurity(mapping, DACL_SECURITY_INFORMATION, readOnly);
  const DWORD error = GetLastError();
  LocalFree(readOnly);
  HANDLE child = nullptr;
  if (!narrowed || !DuplicateHandle(GetCurrentProcess(), mapping, GetCurrentProcess(), &child,
                                    FILE_MAP_READ, TRUE, 0)) {
    if (!narrowed) SetLastError(error);
    return nullptr;
  }
  char digits[16];
  snprintf(digits, sizeof(digits), "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(child)));
  SetEnvironmentVariableA(ZENDARIX_HOST_BLOCK_VARIABLE, digits);
  return child;
}

// Ctrl+C reaches every process of the console, the program too: zxhost
// leaves the ending to it and goes on waiting, so that it returns the
// program's own exit code and closes the block after it.
BOOL WINAPI LeaveBreakToTheProgram(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

}  // namespace

int RunProgram(const HostSession& session, const std::vector<std::string>& command) {
  const std::string& program = command.front();
  char found[MAX_PATH];
  const DWORD length = SearchPathA(nullptr, program.c_str(), ".exe", sizeof(found), found, nullptr);
  const DWORD attributes = length == 0 || length >= sizeof(found) ? INVALID_FILE_ATTRIBUTES
                                                                   : GetFileAttributesA(found);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    fprintf(stderr, "zxhost: run: no program %s (looked beside zxhost.exe, in the current "
                    "directory, the system folders and PATH); give its path\n",
            program.c_str());
    return kExitNoProgram;
  }

  const HANDLE block = ReadOnlyBlock(session.mapping());
  if (block == nullptr) {
    fprintf(stderr, "zxhost: run: cannot make a read-only block for %s: %s\n", program.c_str(),
            Win32ErrorText(GetLastError()).c_str());
    return kExitSetup;
  }
  // The program inherits the read-only block and its standard handles, and
  // nothing else zxhost holds (the list takes inheritable handles only,
  // hence the duplicates of the standard handles).
  std::vector<HANDLE> inherited{block};
  const DWORD stdIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE stdHandles[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; ++i) {
    const HANDLE own = GetStdHandle(stdIds[i]);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) continue;
    if (DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &stdHandles[i], 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
      inherited.push_back(stdHandles[i]);
    } else {
      stdHandles[i] = nullptr;
    }
  }
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<char> listBytes(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBytes.data());
  STARTUPINFOEXA startup;
  ZeroMemory(&startup, sizeof(startup));
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = stdHandles[0];
  startup.StartupInfo.hStdOutput = stdHandles[1];
  startup.StartupInfo.hStdError = stdHandles[2];
  bool listed = InitializeProcThreadAttributeList(list, 1, 0, &listSize) != 0;
  if (listed) {
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                  inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      startup.lpAttributeList = list;
    } else {
      DeleteProcThreadAttributeList(list);
      listed = false;
    }
  }
  DWORD error = listed ? ERROR_SUCCESS : GetLastError();
  PROCESS_INFORMATION process;
  ZeroMemory(&process, sizeof(process));
  std::string line = CommandLineOf(command);
  std::vector<char> commandLine(line.begin(), line.end());
  commandLine.push_back('\0');
  SetConsoleCtrlHandler(LeaveBreakToTheProgram, TRUE);
  fflush(stdout);
  fflush(stderr);
  const BOOL started = listed && CreateProcessA(found, commandLine.data(), nullptr, nullptr, TRUE,
                                                EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                                &startup.StartupInfo, &process);
  if (listed && !started) error = GetLastError();
  if (listed) DeleteProcThreadAttributeList(list);
  for (HANDLE h : stdHandles) {
    if (h != nullptr) CloseHandle(h);
  }
  if (!started) {
    CloseHandle(block);
    fprintf(stderr, "zxhost: run: cannot start %s: %s\n", found, Win32ErrorText(error).c_str());
    return kExitCannotStart;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(block);
  return static_cast<int>(code);
}
