#include "rig/file_links.h"

#include <windows.h>

#include <string>

namespace rig {
namespace {

// Wine's own export: the Unix path of a Windows one (freed with HeapFree).
using UnixNameOf = char*(CDECL*)(const wchar_t*);

std::string UnixPath(UnixNameOf unixName, const std::string& path) {
  const std::wstring wide(path.begin(), path.end());
  char* name = unixName(wide.c_str());
  if (name == nullptr) return std::string();
  std::string unix = name;
  HeapFree(GetProcessHeap(), 0, name);
  return unix;
}

}  // namespace

bool MakeLink(const std::string& target, const std::string& link) {
  const DWORD attributes = GetFileAttributesA(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  const auto unixName = reinterpret_cast<UnixNameOf>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (unixName == nullptr) {
    const DWORD flags = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    return CreateSymbolicLinkA(link.c_str(), target.c_str(), flags) != 0;
  }
  const std::string from = UnixPath(unixName, target), to = UnixPath(unixName, link);
  if (from.empty() || to.empty()) return false;
  // Wine splits the line as Windows does and hands the Unix program its words.
  std::string command = "/bin/ln -s \"" + from + "\" \"" + to + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA("Z:\\bin\\ln", &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi))
    return false;
  if (pi.hProcess != nullptr) CloseHandle(pi.hProcess);
  if (pi.hThread != nullptr) CloseHandle(pi.hThread);
  // A Unix process's handle cannot be waited for: the link is looked for instead.
  for (int i = 0; i < 500; ++i) {
    if (GetFileAttributesA(link.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    Sleep(10);
  }
  return false;
}

}  // namespace rig
