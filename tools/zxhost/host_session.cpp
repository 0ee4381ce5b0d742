// What zxhost sets up before it loads the library: the host block in a
// mapping named by VELDAWEB_SHARE, the install directory in the registry and
// the trace switch. The library reads all three when it is loaded, so this
// runs first; then LoadZendarix.
#include <cstdio>
#include <cstring>

#include "transport/host_block_map.h"
#include "wire/host_block.h"
#include "zxhost/zxhost.h"

// Builds the surroundings the library reads, then binds its entry points by name.
// HostSession::Prepare goes through the host block, the log folders, the registry value and the
// trace switch in that order and stops at the first failure it reports; the handles opened so far
// stay in the session, whose destructor closes them. With an inherited block nothing is published,
// and ReadInheritedBlock only supplies the log root. LoadZendarix walks this table and pairs
// entries with Zendarix fields by position, so a change of order here needs the same change in its
// Bind calls.
const ExportName kExports[kExportCount] = {
    {"Tx_OleURLConnect", 1},
    {"Tx_OleURLFinal", 2},
    {"Tx_OleURLCanselDownload", 3},
    {"Tx_OleURLCanselDownloadAll", 4},
    {"Tx_OleURLGetDownloadFileName", 5},
    {"Tx_OleURLStartDownload", 6},
    {"Tx_URLSetURLPath", 7},
    {"Tx_URLGetEtcFile", 8},
    {"Tx_URLGetDataFile", 9},
    {"Tx_URLDeleteFileImage", 10},
    {"wti_connect_io", 11},
    {"wta_get_request", 12},
};

// GetFullPathNameA returns the length without the terminator when the path fits, and the size it
// needs when it does not; in the second case the path is kept as given. With C:\work as the
// current directory, an empty option becomes C:\work\logs\.
std::string FullLogRoot(const std::string& logRoot) {
  const std::string given = logRoot.empty() ? std::string("logs") : logRoot;
  char full[MAX_PATH];
  const DWORD n = GetFullPathNameA(given.c_str(), sizeof(full), full, nullptr);
  std::string root = n == 0 || n >= sizeof(full) ? given : std::string(full, n);
  // logDirectory() appends the folder name directly, so the root must end in a separator.
  if (root.empty() || (root.back() != '\\' && root.back() != '/')) root += '\\';
  return root;
}

// A --dll value is returned untouched, so a bare name is left to LoadLibraryA's own search.
// Otherwise the program's path is cut at its last separator: C:\tools\zxhost.exe gives C:\tools.
std::string LibraryPath(const HostOptions& options) {
  if (!options.dll.empty()) return options.dll;
  char exe[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof(exe));
  std::string dir(exe, n);
  const size_t slash = dir.find_last_of("\\/");
  dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
  return dir + "\\" ZENDARIX_DLL_NAME;
}

namespace {

// The local block serves to check the options; *mapping is not written until they have all passed.
int PublishHostBlock(const HostOptions& options, const std::string& logRoot, HANDLE* mapping) {
  ZendarixHostBlock block;
  memset(&block, 0, sizeof(block));
  block.pipeId = options.pipeId;
  // Equality is refused too: the zeroed block needs one byte left over to terminate the string.
  if (logRoot.size() >= sizeof(block.logRoot)) {
    fprintf(stderr, "zxhost: the log root %s is too long for the host block\n", logRoot.c_str());
    return kExitUsage;
  }
  if (options.suffix.size() >= sizeof(block.pipeSuffix)) {
    fprintf(stderr, "zxhost: the suffix must be at most %u characters\n",
            static_cast<unsigned>(sizeof(block.pipeSuffix) - 1));
    return kExitUsage;
  }
  memcpy(block.logRoot, logRoot.c_str(), logRoot.size());
  memcpy(block.pipeSuffix, options.suffix.c_str(), options.suffix.size());
  char pipeName[kPipeNameSize];
  // Only the verdict counts here; the formatted name is not used further.
  if (!FormatPipeName(block, pipeName)) {
    fprintf(stderr, "zxhost: the suffix \"%s\" must be a plain name (no \\ or /, not . or ..)\n",
            options.suffix.c_str());
    return kExitUsage;
  }
  // The header's own helper, as a launcher of the host's own would use it:
  // inheritable, so that `zxhost run` hands it to the program it starts.
  *mapping = ZendarixPublishHostBlock(block.pipeId, block.pipeSuffix, block.logRoot);
  if (*mapping == nullptr) {
    fprintf(stderr, "zxhost: cannot publish the host block: %s\n", Win32ErrorText(GetLastError()).c_str());
    return kExitSetup;
  }
  return kExitOk;
}

int WriteSetupPath(const std::string& path) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, kSetupKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr);
  if (rc == ERROR_SUCCESS) {
    // REG_SZ data is counted with its terminator: C:\app is stored as 7 bytes.
    rc = RegSetValueExA(key, kSetupValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                        static_cast<DWORD>(path.size() + 1));
    RegCloseKey(key);
  }
  // Registry calls return their error code instead of leaving it in GetLastError, so rc is what
  // gets translated.
  if (rc != ERROR_SUCCESS) {
    fprintf(stderr, "zxhost: cannot set HKCU\\%s \"%s\": %s\n", kSetupKey, kSetupValue,
            Win32ErrorText(static_cast<DWORD>(rc)).c_str());
    return kExitSetup;
  }
  return kExitOk;
}

// Fn is deduced from the field, so the cast fits whatever field is passed; the compiler cannot
// notice an address bound to the wrong one.
template <typename Fn>
void Bind(FARPROC address, Fn* to) {
  *to = reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
}

}  // namespace

bool ReadInheritedBlock(ZendarixHostBlock* block, std::string* problem, bool* readOnly) {
  char digits[16];
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetEnvironmentVariableA(ZENDARIX_HOST_BLOCK_VARIABLE, digits, sizeof(digits));
  if (n == 0) {
    *problem = std::string(ZENDARIX_HOST_BLOCK_VARIABLE) + " is not set";
    return false;
  }
  if (n != 8) {
    *problem = std::string(ZENDARIX_HOST_BLOCK_VARIABLE) + " must be 8 hexadecimal digits (the mapping handle), not " +
               (n < sizeof(digits) ? "\"" + std::string(digits, n) + "\"" : std::to_string(n) + " characters");
    return false;
  }
  const uint32_t value = ParseHandleDigits(digits);
  HANDLE mapping = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  const void* view = MapHostBlockView(mapping, ZENDARIX_HOST_BLOCK_SIZE);
  if (view == nullptr) {
    *problem = std::string(ZENDARIX_HOST_BLOCK_VARIABLE) + "=" + std::string(digits, 8) +
               " names no mapping of " + std::to_string(ZENDARIX_HOST_BLOCK_SIZE) +
               " bytes this process can read: " + Win32ErrorText(GetLastError());
    return false;
  }
  MEMORY_BASIC_INFORMATION region;
  if (readOnly != nullptr) {
    *readOnly = VirtualQuery(view, &region, sizeof(region)) == sizeof(region) && region.Protect == PAGE_READONLY;
  }
  memcpy(block, view, ZENDARIX_HOST_BLOCK_SIZE);
  UnmapViewOfFile(view);
  return true;
}

int HostSession::Prepare(const HostOptions& options, bool makeLogFolder) {
  if (options.inherit) {
    // The block is someone else's: take the log root from it for messages.
    ZendarixHostBlock block;
    std::string problem;
    if (ReadInheritedBlock(&block, &problem)) {
      if (LogRootLength(block) >= 0) logRoot_ = block.logRoot;
      block.pipeSuffix[sizeof(block.pipeSuffix) - 1] = '\0';
      pipeId_ = block.pipeId;
      pipeSuffix_ = block.pipeSuffix;
    }
  } else {
    pipeId_ = options.pipeId;
    pipeSuffix_ = options.suffix;
    logRoot_ = FullLogRoot(options.logRoot);
    HANDLE mapping = nullptr;
    const int rc = PublishHostBlock(options, logRoot_, &mapping);
    mapping_.Reset(mapping);
    if (rc != kExitOk) return rc;
    if (makeLogFolder) {
      CreateDirectoryA(logRoot_.c_str(), nullptr);
      CreateDirectoryA(logDirectory().c_str(), nullptr);
    }
  }
  if (!options.setupPath.empty()) {
    const int rc = WriteSetupPath(options.setupPath);
    if (rc != kExitOk) return rc;
  }
  if (options.trace) {
    traceSwitch_.Reset(CreateMutexA(nullptr, FALSE, kTraceSwitchName));
    if (!traceSwitch_.valid()) {
      fprintf(stderr, "zxhost: cannot create the trace switch %s: %s\n", kTraceSwitchName,
              Win32ErrorText(GetLastError()).c_str());
      return kExitSetup;
    }
  }
  return kExitOk;
}

HostSession::~HostSession() = default;

int LoadZendarix(const std::string& path, Zendarix* lib) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    // Saved first, because later calls could overwrite the last error.
    const DWORD error = GetLastError();
    fprintf(stderr, "zxhost: cannot load %s: %s; build it (./run build) or name it with --dll\n",
            path.c_str(), Win32ErrorText(error).c_str());
    return kExitLibrary;
  }
  // All addresses are collected before *lib is touched, so a missing export leaves the caller's
  // structure as it was.
  FARPROC found[kExportCount];
  for (int i = 0; i < kExportCount; ++i) {
    found[i] = GetProcAddress(module, kExports[i].name);
    if (found[i] == nullptr) {
      fprintf(stderr, "zxhost: %s has no export %s: it is not ZENDARIX.DLL, or an old one\n",
              path.c_str(), kExports[i].name);
      FreeLibrary(module);
      return kExitLibrary;
    }
  }
  // The module stays loaded on success, as the bound pointers are valid only while it is.
  lib->module = module;
  // In the order of kExports.
  Bind(found[0], &lib->OleURLConnect);
  Bind(found[1], &lib->OleURLFinal);
  Bind(found[2], &lib->OleURLCanselDownload);
  Bind(found[3], &lib->OleURLCanselDownloadAll);
  Bind(found[4], &lib->OleURLGetDownloadFileName);
  Bind(found[5], &lib->OleURLStartDownload);
  Bind(found[6], &lib->URLSetURLPath);
  Bind(found[7], &lib->URLGetEtcFile);
  Bind(found[8], &lib->URLGetDataFile);
  Bind(found[9], &lib->URLDeleteFileImage);
  Bind(found[10], &lib->connect_io);
  Bind(found[11], &lib->get_request);
  return kExitOk;
}
