// zx_demo_host: the outer run publishes the host's surroundings and starts
// the inner run, which loads ZENDARIX.DLL and calls it (see demo_host.h).
//
//   zx_demo_host.exe [--pipe-id HEX] [--suffix NAME] [--log-root FOLDER]
//                    [--trace] [--setup-path FOLDER] [--data-file NAME]
//                    [--etc-file NAME] [--url URL] [--wait-ms MS]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/demo_host.h"
#include "transport/host_block.h"

namespace {

// The switch is the mere existence of a mutex with this name; no code here ever waits on it or
// owns it.
constexpr char kTraceSwitch[] = "VELDA/LOG/MUTEX/TP1";
constexpr char kSetupKey[] = "Software\\dornvik\\VELDA\\Localinformation\\Web";
constexpr char kSetupValue[] = "SetupPath";
// The library gives up its log when the log root is longer than this.
constexpr size_t kLogRootMax = 260 - 17;

void Usage() {
  fprintf(stderr,
          "usage: zx_demo_host.exe [--pipe-id HEX] [--suffix NAME] [--log-root FOLDER] [--trace]\n"
          "                        [--setup-path FOLDER] [--data-file NAME] [--etc-file NAME]\n"
          "                        [--url URL] [--wait-ms MS]\n"
          "  --pipe-id     pipe id, hexadecimal (default 0000D3E0)\n"
          "  --suffix      last part of the pipe name (default demo)\n"
          "  --log-root    log root; the logs go to its ADM folder (default .\\logs)\n"
          "  --trace       create the trace switch %s for the run\n"
          "  --setup-path  install directory (HKCU value SetupPath) for the run\n"
          "  --data-file   file fetched with Tx_URLGetDataFile (default readme.txt)\n"
          "  --etc-file    file fetched with Tx_URLGetEtcFile (default settings.ini)\n"
          "  --url         URL of the downloads (default download.dat, relative to the\n"
          "                URL path the host sets)\n"
          "  --wait-ms     longest wait for a completion message (default 10000)\n",
          kTraceSwitch);
}

// The size counts the terminator, so an 8-byte field takes at most 7 characters. A longer value is
// refused rather than cut, and the field then keeps its default.
bool CopyOption(const char* value, char* to, size_t size) {
  if (strlen(value) >= size) return false;
  strcpy(to, value);
  return true;
}

// The log root as a full path with a trailing "\"; its ADM folder is made
// here because the library writes into it but does not create it.
bool PrepareLogRoot(HostOptions* options) {
  char full[MAX_PATH];
  // On success the result is the length without the terminator, at most 258 here; a path that
  // doesn't fit gives the size it would need, which the next check rejects. 258 characters, the
  // added backslash and the terminator fill the 260 bytes exactly.
  const DWORD n = GetFullPathNameA(options->logRoot, sizeof(full) - 1, full, nullptr);
  if (n == 0 || n >= sizeof(full) - 1) return false;
  if (full[n - 1] != '\\') strcat(full, "\\");
  strcpy(options->logRoot, full);
  // Four bytes more than the path buffer: "ADM" can follow even the longest root.
  char adm[MAX_PATH + 4];
  wsprintfA(adm, "%sADM", full);
  // The result is ignored because the folder may well exist. Only one level is created, so with a
  // missing parent the ADM call below fails too and reports it; the run still goes on.
  CreateDirectoryA(full, nullptr);
  if (!CreateDirectoryA(adm, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    printf("host: cannot create the log folder %s (error %lu)\n", adm, GetLastError());
  }
  // The length includes the trailing backslash: 243 characters pass, 244 bring the warning. It is
  // only a warning, and the root is still used.
  if (strlen(full) > kLogRootMax) {
    printf("host: log root longer than %u characters: the library will keep no log\n",
           static_cast<unsigned>(kLogRootMax));
  }
  return true;
}

// "SetupPath" as it was before the run, to put back afterwards.
struct SavedSetupPath {
  // Null means there is nothing to restore; otherwise the key stays open from SetSetupPath until
  // RestoreSetupPath.
  HKEY key;
  bool keyCreated;
  // When false, type, size and data mean nothing, and restoring deletes the value instead of
  // writing it back.
  bool existed;
  DWORD type;
  DWORD size;
  BYTE data[2048];
};

// Serves both the end of a run and the rollback inside SetSetupPath. It clears the key, so a
// second call does nothing.
void RestoreSetupPath(SavedSetupPath* saved) {
  if (saved->key == nullptr) return;
  if (saved->existed) {
    RegSetValueExA(saved->key, kSetupValue, 0, saved->type, saved->data, saved->size);
  } else {
    RegDeleteValueA(saved->key, kSetupValue);
  }
  RegCloseKey(saved->key);
  saved->key = nullptr;
  // Its parent keys stay: they may hold other programs' values.
  if (saved->keyCreated) RegDeleteKeyA(HKEY_CURRENT_USER, kSetupKey);
}

// On true the caller owes a RestoreSetupPath call. On false the key is already closed and null, so
// that call does no harm.
bool SetSetupPath(const char* path, SavedSetupPath* saved) {
  saved->key = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kSetupKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                      nullptr, &saved->key, &disposition) != ERROR_SUCCESS) {
    saved->key = nullptr;
    return false;
  }
  // Remembered so that a key which was there before the run is not deleted after it.
  saved->keyCreated = disposition == REG_CREATED_NEW_KEY;
  saved->size = sizeof(saved->data);
  // The old value must be read before the new one is written, raw and with its type, so that a
  // REG_EXPAND_SZ, for instance, goes back as one.
  const LONG query = RegQueryValueExA(saved->key, kSetupValue, nullptr, &saved->type, saved->data,
                                      &saved->size);
  if (query == ERROR_MORE_DATA) {  // too long to keep: leave it alone
    RegCloseKey(saved->key);
    saved->key = nullptr;
    return false;
  }
  saved->existed = query == ERROR_SUCCESS;
  // The length of a REG_SZ value includes its terminator, hence the + 1.
  if (RegSetValueExA(saved->key, kSetupValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                     static_cast<DWORD>(strlen(path) + 1)) != ERROR_SUCCESS) {
    RestoreSetupPath(saved);
    return false;
  }
  return true;
}

// Starts this program again with "--calls"; it inherits the mapping handle
// (same value) and the environment. Returns its exit code, or -1.
int RunInner() {
  char exe[MAX_PATH];
  if (GetModuleFileNameA(nullptr, exe, sizeof(exe)) == 0) return -1;
  const char* line = GetCommandLineA();
  // sizeof counts the terminator of " --calls", so 9 bytes are added for 8 characters.
  const size_t size = strlen(line) + sizeof(" --calls");
  char* commandLine = static_cast<char*>(malloc(size));
  if (commandLine == nullptr) return -1;
  strcpy(commandLine, line);
  // Appending is enough because the outer run has already parsed this line without error: no
  // option at its end is still waiting for a value that "--calls" could be taken for.
  strcat(commandLine, " --calls");
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process;
  const BOOL started = CreateProcessA(exe, commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &process);
  free(commandLine);
  if (!started) {
    printf("host: cannot start the host process (error %lu)\n", GetLastError());
    return -1;
  }
  CloseHandle(process.hThread);
  // There is no time limit: what Publish set up has to outlast the child, however long its calls
  // take.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

// The outer run. Everything it creates lives until the inner run has ended.
int Publish(HostOptions* options) {
  if (!PrepareLogRoot(options)) {
    fprintf(stderr, "zx_demo_host: bad log root %s\n", options->logRoot);
    return 2;
  }

  // Inheritable, so the inner run finds the mapping under the same value.
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  // Backed by the page file and unnamed, so the child can reach it only through the inherited
  // handle.
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0,
                                      kHostBlockSize, nullptr);
  if (mapping == nullptr) {
    printf("host: cannot create the host block mapping (error %lu)\n", GetLastError());
    return 2;
  }
  auto* block = static_cast<HostWebBlock*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0,
                                                         kHostBlockSize));
  if (block == nullptr) {
    printf("host: cannot map the host block (error %lu)\n", GetLastError());
    CloseHandle(mapping);
    return 2;
  }
  memset(block, 0, kHostBlockSize);
  block->pipeId = options->pipeId;
  strcpy(block->logRoot, options->logRoot);
  strcpy(block->pipeSuffix, options->suffix);
  char pipeName[kPipeNameSize];
  const bool named = FormatPipeName(*block, pipeName);
  // The contents outlive the view as long as the mapping handle is open. Unmapping before the
  // check leaves both paths with just that handle to close.
  UnmapViewOfFile(block);
  if (!named) {
    fprintf(stderr, "zx_demo_host: the suffix must be a plain name (no \\ or /)\n");
    CloseHandle(mapping);
    return 2;
  }

  char handleDigits[16];
  // Windows handles carry only 32 significant bits, even in 64-bit programs, so eight digits are
  // enough: handle 0x1A4 becomes 000001A4.
  wsprintfA(handleDigits, "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(mapping)));
  // Must come before RunInner, since a child gets its copy of the environment when it is created.
  SetEnvironmentVariableA(kHostBlockVariable, handleDigits);
  printf("host: host block of %u bytes in mapping %s: pipe id %08lX, suffix \"%s\", log root %s\n",
         static_cast<unsigned>(kHostBlockSize), handleDigits, options->pipeId, options->suffix,
         options->logRoot);
  printf("host: %s=%s, pipe %s\n", kHostBlockVariable, handleDigits, pipeName);

  HANDLE traceSwitch = nullptr;
  if (options->trace) {
    // Created unowned. The name lasts while a handle to it is open, so this one is closed only
    // after the child has ended. Failure costs the trace, not the run.
    traceSwitch = CreateMutexA(nullptr, FALSE, kTraceSwitch);
    if (traceSwitch == nullptr) {
      printf("host: cannot create the trace switch (error %lu)\n", GetLastError());
    } else {
      printf("host: trace switch %s created\n", kTraceSwitch);
    }
  }

  SavedSetupPath saved;
  // Lets RestoreSetupPath run unconditionally below, even when no setup path was given.
  saved.key = nullptr;
  if (options->setupPath[0] != '\0') {
    if (SetSetupPath(options->setupPath, &saved)) {
      printf("host: HKCU\\%s \"%s\" = %s for this run\n", kSetupKey, kSetupValue, options->setupPath);
    } else {
      printf("host: cannot set %s (Tx_URLGetEtcFile will ask the service)\n", kSetupValue);
    }
  }

  printf("host: starting the host process, which loads ZENDARIX.DLL\n\n");
  fflush(stdout);
  const int code = RunInner();
  printf("\nhost: host process exited with %d\n", code);

  RestoreSetupPath(&saved);
  if (traceSwitch != nullptr) CloseHandle(traceSwitch);
  CloseHandle(mapping);
  // A child that crashed with a code such as 0xC0000005 comes out negative, as does a failed
  // start; both are reported as 2.
  return code < 0 ? 2 : code;
}

}  // namespace

// Sets the defaults first, then lets the arguments overwrite them from left to right, so the last
// of a repeated option wins. It stops at the first bad one.
bool ParseHostOptions(int argc, char** argv, HostOptions* options) {
  // Zeroing also gives the defaults not set below: trace and calls off, and an empty setupPath,
  // which leaves the registry alone.
  memset(options, 0, sizeof(*options));
  options->pipeId = 0x0000D3E0;
  strcpy(options->suffix, "demo");
  strcpy(options->logRoot, "logs");
  strcpy(options->dataFile, "readme.txt");
  strcpy(options->etcFile, "settings.ini");
  strcpy(options->url, "download.dat");
  options->waitMs = 10000;
  for (int i = 1; i < argc; ++i) {
    const char* option = argv[i];
    if (strcmp(option, "--trace") == 0) {
      options->trace = true;
      continue;
    }
    if (strcmp(option, "--calls") == 0) {
      options->calls = true;
      continue;
    }
    // The next argument is taken as the value whatever it looks like: "--suffix --trace" sets the
    // suffix to "--trace" and turns no trace on.
    const char* value = i + 1 < argc ? argv[++i] : nullptr;
    // Stays false when no name below matches, which is how an unknown option is refused.
    bool ok = false;
    if (value == nullptr) {
      fprintf(stderr, "zx_demo_host: %s needs a value\n", option);
      return false;
    }
    if (strcmp(option, "--pipe-id") == 0) {
      char* end = nullptr;
      options->pipeId = strtoul(value, &end, 16);
      // The whole text must be a number: "D3E0" passes, while "D3G0" stops at the G and is
      // refused, as is an empty value.
      ok = value[0] != '\0' && *end == '\0';
    } else if (strcmp(option, "--suffix") == 0) {
      ok = CopyOption(value, options->suffix, sizeof(options->suffix));
    } else if (strcmp(option, "--log-root") == 0) {
      // One less than the field holds, leaving room for the backslash that PrepareLogRoot adds to
      // a path that is already full.
      ok = CopyOption(value, options->logRoot, sizeof(options->logRoot) - 1);
    } else if (strcmp(option, "--setup-path") == 0) {
      ok = CopyOption(value, options->setupPath, sizeof(options->setupPath));
    } else if (strcmp(option, "--data-file") == 0) {
      ok = CopyOption(value, options->dataFile, sizeof(options->dataFile));
    } else if (strcmp(option, "--etc-file") == 0) {
      ok = CopyOption(value, options->etcFile, sizeof(options->etcFile));
    } else if (strcmp(option, "--url") == 0) {
      ok = CopyOption(value, options->url, sizeof(options->url));
    } else if (strcmp(option, "--wait-ms") == 0) {
      char* end = nullptr;
      options->waitMs = strtoul(value, &end, 10);
      // In base 10, "0x10" stops at the x and is refused.
      ok = value[0] != '\0' && *end == '\0';
    }
    if (!ok) {
      fprintf(stderr, "zx_demo_host: bad option %s\n", option);
      return false;
    }
  }
  return true;
}

int main(int argc, char** argv) {
  // Unbuffered, so the two runs' lines keep their order in a file or pipe.
  setvbuf(stdout, nullptr, _IONBF, 0);
  HostOptions options;
  // Checked before parsing, which would treat the option as one that lacks its value. Help is
  // recognised only as the sole argument.
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    Usage();
    return 0;
  }
  if (!ParseHostOptions(argc, argv, &options)) {
    Usage();
    return 2;
  }
  if (options.calls) {
    const int unexpected = RunCalls(options);
    // Any nonzero result becomes 1, which keeps it apart from 2, the code for bad options and
    // failed preparation.
    return unexpected == 0 ? 0 : 1;
  }
  return Publish(&options);
}
