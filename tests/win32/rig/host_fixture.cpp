#include "rig/host_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rig {

namespace {

constexpr char kTraceSwitchName[] = "VELDA/LOG/MUTEX/TP1";
// With no namespace prefix, the name is shared by every process of the session, so their scopes
// take turns.
constexpr char kTraceGuardName[] = "zendarix-rig-trace-switch-guard";
constexpr char kSetupKey[] = "Software\\dornvik\\VELDA\\Localinformation\\Web";

// The prefix has no crash debugger, so a test process that crashes would
// end without a word, its buffered output lost: say what and where first.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS* info) {
  fflush(stdout);
  fprintf(stderr, "test process: unhandled exception %08lX at %p (thread %lu)\n",
          info->ExceptionRecord->ExceptionCode, info->ExceptionRecord->ExceptionAddress,
          GetCurrentThreadId());
  fflush(stderr);
  return EXCEPTION_EXECUTE_HANDLER;
}
// The initialiser does the work: the filter is installed during static initialisation, before main
// runs.
const LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = SetUnhandledExceptionFilter(&ReportCrash);

// Unique within this process; the process id makes it unique in the prefix.
unsigned NextInstance() {
  static LONG counter = 0;
  return static_cast<unsigned>(InterlockedIncrement(&counter));
}

}  // namespace

std::string BuildDirectory() {
  char path[MAX_PATH];
  // Cutting at the last backslash leaves no separator at the end: "C:\rig\test.exe" gives
  // "C:\rig", so callers add their own.
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
  std::string dir(path, n);
  return dir.substr(0, dir.find_last_of('\\'));
}

TraceSwitchScope::TraceSwitchScope(bool switchOn) : guard_(nullptr), traceSwitch_(nullptr) {
  // Created unowned because the mutex may already exist; the wait takes ownership either way.
  // Ownership belongs to the thread, so the scope must end on the thread that began it.
  guard_ = CreateMutexA(nullptr, FALSE, kTraceGuardName);
  if (guard_ != nullptr) WaitForSingleObject(guard_, INFINITE);  // abandoned is fine too
  if (switchOn) traceSwitch_ = CreateMutexA(nullptr, FALSE, kTraceSwitchName);
}

TraceSwitchScope::~TraceSwitchScope() {
  // The switch must vanish before the guard is released, or the next holder of the guard could
  // still find it.
  if (traceSwitch_ != nullptr) CloseHandle(traceSwitch_);
  if (guard_ != nullptr) {
    ReleaseMutex(guard_);
    CloseHandle(guard_);
  }
}

HostEnvironment::HostEnvironment(const HostOptions& options)
    : options_(options), mapping_(nullptr), block_{}, userRoot_(nullptr), module_(nullptr) {
  const unsigned instance = NextInstance();
  char name[96];
  char temp[MAX_PATH];
  GetTempPathA(sizeof(temp), temp);
  // The tick count tells this folder from one left behind by an earlier process with the same id.
  snprintf(name, sizeof(name), "zx-%lu-%u-%lu\\", GetCurrentProcessId(), instance, GetTickCount());
  scratch_ = std::string(temp) + name;
  CreateDirectoryA(scratch_.c_str(), nullptr);

  // A caller's own log root is neither created nor removed here, and needs its trailing "\"
  // because logDirectory() appends "ADM" directly.
  logRoot_ = options_.logRoot.empty() ? scratch_ + "logs\\" : options_.logRoot;
  if (options_.logRoot.empty()) CreateDirectoryA(logRoot_.c_str(), nullptr);
  if (options_.createAdmFolder) CreateDirectoryA(logDirectory().c_str(), nullptr);

  // The host block.
  memset(&block_, 0, sizeof(block_));
  // The multiplier is odd, so different instances in one process give different 32-bit values.
  // Process 16, instance 1: 0x10000 ^ 0x9E3779B1 = 0x9E3679B1.
  block_.pipeId = (GetCurrentProcessId() << 12) ^ (instance * 0x9E3779B1u);
  snprintf(block_.logRoot, sizeof(block_.logRoot), "%s", logRoot_.c_str());
  snprintf(block_.pipeSuffix, sizeof(block_.pipeSuffix), "%s", options_.pipeSuffix.c_str());
  mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                sizeof(ZendarixHostBlock), nullptr);
  // The block is filled in before the variable below announces it.
  Publish();
  if (options_.publishBlock) {
    char digits[16];
    snprintf(digits, sizeof(digits), "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(mapping_)));
    SetShareVariable(digits);
  } else {
    SetShareVariable(nullptr);
  }

  // HKEY_CURRENT_USER of this process becomes a key of this test's own.
  snprintf(name, sizeof(name), "Software\\zendarix-rig\\%lu-%u", GetCurrentProcessId(), instance);
  userRootPath_ = name;
  // Must come before the override, while HKEY_CURRENT_USER still means the real one.
  RegCreateKeyExA(HKEY_CURRENT_USER, userRootPath_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                  &userRoot_, nullptr);
  RegOverridePredefKey(HKEY_CURRENT_USER, userRoot_);
  if (options_.setupKind != SetupPathKind::NoKey) {
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kSetupKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
      const auto* data = reinterpret_cast<const BYTE*>(options_.setupPath.c_str());
      // For "C:\A", Sz and ExpandSz store 5 bytes, RawSz the 4 without the terminator.
      const DWORD withNul = static_cast<DWORD>(options_.setupPath.size() + 1);
      switch (options_.setupKind) {
        case SetupPathKind::Sz:
          RegSetValueExA(key, "SetupPath", 0, REG_SZ, data, withNul);
          break;
        case SetupPathKind::ExpandSz:
          RegSetValueExA(key, "SetupPath", 0, REG_EXPAND_SZ, data, withNul);
          break;
        case SetupPathKind::RawSz:
          RegSetValueExA(key, "SetupPath", 0, REG_SZ, data, withNul - 1);
          break;
        default:
          break;
      }
      RegCloseKey(key);
    }
  }
}

HostEnvironment::~HostEnvironment() {
  Unload();
  // The real root has to be back first: userRootPath_ is relative to it.
  RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  if (userRoot_ != nullptr) {
    RegCloseKey(userRoot_);
    RegDeleteTreeA(HKEY_CURRENT_USER, userRootPath_.c_str());
  }
  SetShareVariable(nullptr);
  if (mapping_ != nullptr) CloseHandle(mapping_);
  RemoveTree(scratch_);
}

HMODULE HostEnvironment::Load() {
  if (module_ != nullptr) return module_;
  // The guard is held only while LoadLibraryA runs, and released on return.
  TraceSwitchScope scope(options_.traceSwitch);
  module_ = LoadLibraryA((BuildDirectory() + "\\ZENDARIX.DLL").c_str());
  return module_;
}

void HostEnvironment::Unload() {
  if (module_ != nullptr) {
    FreeLibrary(module_);
    module_ = nullptr;
  }
}

bool HostEnvironment::UnloadAndWait(DWORD boundMs) {
  Unload();
  const DWORD start = GetTickCount();
  // FreeLibrary drops just one reference, so the loop asks whether the module is still mapped.
  // Unsigned subtraction keeps the elapsed time right when the tick count wraps.
  while (GetModuleHandleA("ZENDARIX.DLL") != nullptr) {
    if (GetTickCount() - start >= boundMs) return false;
    Sleep(5);
  }
  return true;
}

void HostEnvironment::Publish() {
  if (mapping_ == nullptr) return;
  void* view = MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(block_));
  if (view == nullptr) return;
  memcpy(view, &block_, sizeof(block_));
  UnmapViewOfFile(view);
}

void HostEnvironment::SetShareVariable(const char* text) {
  SetEnvironmentVariableA(ZENDARIX_HOST_BLOCK_VARIABLE, text);
}

// Formats the local block_, so an edit made through block() shows here even before Publish().
std::string HostEnvironment::pipeName() const {
  char name[kPipeNameSize];
  FormatPipeName(block_, name);
  return name;
}

void RemoveTree(const std::string& path) {
  std::string dir = path;
  if (!dir.empty() && dir.back() == '\\') dir.pop_back();
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      // Following these two entries would recurse into the same folder or climb out of it.
      if (name == "." || name == "..") continue;
      const std::string child = dir + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        // DeleteFileA refuses a read-only file, so the attribute is cleared first.
        SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(child.c_str());
      }
    } while (FindNextFileA(search, &found));
    // The search handle keeps the folder in use; it is closed before RemoveDirectoryA.
    FindClose(search);
  }
  RemoveDirectoryA(dir.c_str());
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // CREATE_ALWAYS has already emptied the file, so no bytes means nothing to write, and 0 == 0
  // below reports success.
  const BOOL ok = bytes.empty() ||
                  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == bytes.size();
}

bool ReadWholeFile(const std::string& path, std::string* bytes) {
  // Sharing write access lets a test read a file that another handle still has open for writing.
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bytes->clear();
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof(chunk), &got, nullptr) && got > 0) bytes->append(chunk, got);
  CloseHandle(file);
  return true;
}

std::string InAnsiCodePage(const std::wstring& wide) {
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), &out[0], n, nullptr, nullptr);
  return out;
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

uint64_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool FullSize() {
  const char* full = getenv("ZX_FULL");
  // Unset, empty and "0" all mean false.
  return full != nullptr && full[0] != '\0' && strcmp(full, "0") != 0;
}

int RunCapturing(const std::string& commandLine, const std::string& outPath, std::string* out,
                 DWORD timeoutMs) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE file = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = file;
  si.hStdError = file;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  std::string command = commandLine;
  DWORD code = static_cast<DWORD>(-1);
  if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(file);
  ReadWholeFile(outPath, out);
  return static_cast<int>(code);
}

}  // namespace rig
