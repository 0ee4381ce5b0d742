// zxhost doctor: what the library will find when a host loads it, checked
// the way the library reads it, one line per check with what to do.
#include <cstdio>
#include <cstring>
#include <deque>

#include "lifecycle/setup_path.h"
#include "log/log_format.h"
#include "pair_reader.h"
#include "safe_text.h"
#include "transport/frame.h"
#include "views.h"
#include "zxhost/zxhost.h"

namespace {

constexpr DWORD kPipeWaitMs = 3000;
constexpr DWORD kReplyWaitMs = 5000;
constexpr ULONGLONG kFreeRoomMin = 1 << 20;

struct Doctor {
  int checks = 0;
  int failed = 0;

  void Ok(const std::string& text) {
    ++checks;
    printf("OK   %s\n", text.c_str());
  }
  void Fail(const std::string& text) {
    ++checks;
    ++failed;
    printf("FAIL %s\n", text.c_str());
  }
};

std::string Hex8(uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(value));
  return text;
}

// ---- Host block --------------------------------------------------------------

bool CheckHostBlock(Doctor* doctor, const HostOptions& options, HostWebBlock* block) {
  std::string problem;
  const char* what = options.inherit ? "inherited" : "published by zxhost";
  if (!ReadInheritedBlock(block, &problem)) {
    doctor->Fail("host block (" + std::string(what) + "): " + problem +
                 "; the host must publish the block and set the variable before it loads the "
                 "library (zxhost without --inherit publishes one)");
    return false;
  }
  char digits[16] = "";
  GetEnvironmentVariableA(kHostBlockVariable, digits, sizeof(digits));
  if (LogRootLength(*block) < 0) {
    doctor->Fail("host block: VELDAWEB_SHARE=" + std::string(digits) +
                 ": the log root at offset 16 has no terminator; the host must write a "
                 "NUL-terminated log root");
    return false;
  }
  const bool suffixEnds = memchr(block->pipeSuffix, '\0', sizeof(block->pipeSuffix)) != nullptr;
  const std::string suffix(block->pipeSuffix, suffixEnds ? strlen(block->pipeSuffix) : 63);
  doctor->Ok("host block (" + std::string(what) + "): VELDAWEB_SHARE=" + digits +
             " names a readable mapping of " + std::to_string(kHostBlockSize) + " bytes: pipe id " +
             Hex8(block->pipeId) + ", suffix \"" + suffix + "\"" +
             (suffixEnds ? "" : " (no terminator: cut at 63 characters)") + ", log root \"" +
             block->logRoot + "\"");
  return true;
}

// ---- Pipe ------------------------------------------------------------------------

// One overlapped read or write, waited for at most kReplyWaitMs. The bytes
// moved, or -1.
long TimedIo(HANDLE pipe, bool write, void* data, DWORD size) {
  OVERLAPPED ov;
  memset(&ov, 0, sizeof(ov));
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) return -1;
  DWORD moved = 0;
  BOOL ok = write ? WriteFile(pipe, data, size, nullptr, &ov) : ReadFile(pipe, data, size, nullptr, &ov);
  if (ok || GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(ov.hEvent, kReplyWaitMs) != WAIT_OBJECT_0) {
      CancelIo(pipe);
      WaitForSingleObject(ov.hEvent, kReplyWaitMs);
      ok = FALSE;
    } else {
      ok = GetOverlappedResult(pipe, &ov, &moved, FALSE);
    }
  }
  CloseHandle(ov.hEvent);
  return ok ? static_cast<long>(moved) : -1;
}

std::string ServerProcess(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) {
    return "server process unknown: " + Win32ErrorText(GetLastError());
  }
  std::string text = "process " + std::to_string(pid);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return text + ", image path unknown: " + Win32ErrorText(GetLastError());
  char image[MAX_PATH];
  DWORD size = sizeof(image);
  if (QueryFullProcessImageNameA(process, 0, image, &size)) {
    text += " " + std::string(image, size);
  } else {
    text += ", image path unknown: " + Win32ErrorText(GetLastError());
  }
  CloseHandle(process);
  return text;
}

void CheckPipe(Doctor* doctor, const HostWebBlock& block) {
  char name[kPipeNameSize];
  if (!FormatPipeName(block, name)) {
    doctor->Fail("pipe: the suffix \"" + std::string(block.pipeSuffix, strnlen(block.pipeSuffix, 63)) +
                 "\" is not a plain name (\\ or / in it, or . or ..): the library calls no pipe; "
                 "give a plain suffix");
    return;
  }
  const std::string start = "pipe " + std::string(name) + ": ";
  char suffix[64];
  snprintf(suffix, sizeof(suffix), "%s", block.pipeSuffix);
  const std::string serve = "start the service (zx_service.exe --pipe-id " + Hex8(block.pipeId) +
                            " --suffix " + suffix + "), or check the pipe id and suffix";
  const DWORD begin = GetTickCount();
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (;;) {
    const DWORD left = kPipeWaitMs - std::min<DWORD>(kPipeWaitMs, GetTickCount() - begin);
    if (!WaitNamedPipeA(name, left == 0 ? 1 : left)) {
      const DWORD error = GetLastError();
      if (error == ERROR_SEM_TIMEOUT) {
        doctor->Fail(start + "every instance stayed busy for " + std::to_string(kPipeWaitMs / 1000) +
                     " s: the library would wait for it without a time limit; is the service stuck?");
      } else {
        doctor->Fail(start + "no process serves it (" + Win32ErrorText(error) + "); " + serve);
      }
      return;
    }
    pipe = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY || GetTickCount() - begin >= kPipeWaitMs) {
      doctor->Fail(start + "cannot connect: " + Win32ErrorText(error));
      return;
    }
  }
  const std::string server = ServerProcess(pipe);
  // A connect (function 8, empty body) is the one request with no effect.
  uint8_t frame[kFrameHeaderSize];
  EncodeFrameHeader(FrameHeader{kFnConnect, 0}, frame);
  uint8_t reply[kFrameHeaderSize + 4];
  std::string outcome;
  bool answered = false;
  if (TimedIo(pipe, true, frame, sizeof(frame)) != static_cast<long>(sizeof(frame))) {
    outcome = "the request could not be written";
  } else if (TimedIo(pipe, false, reply, kFrameHeaderSize) != static_cast<long>(kFrameHeaderSize)) {
    outcome = "no reply came (the connection was closed, or " + std::to_string(kReplyWaitMs / 1000) +
              " s passed)";
  } else {
    const FrameHeader header = DecodeFrameHeader(reply);
    if (header.length < 4) {
      outcome = "the reply announces " + std::to_string(header.length) + " bytes, less than a result";
    } else if (TimedIo(pipe, false, reply + kFrameHeaderSize, 4) != 4) {
      outcome = "the reply body did not come";
    } else {
      answered = true;
      outcome = "a connect (function 8) was answered with result " +
                std::to_string(GetU32(reply + kFrameHeaderSize));
    }
  }
  CloseHandle(pipe);
  if (answered) {
    doctor->Ok(start + "answers (" + server + "); " + outcome);
  } else {
    doctor->Fail(start + "served by " + server + ", but " + outcome +
                 ": is that the download service?");
  }
}

// ---- Install directory -------------------------------------------------------

bool LeadByte(unsigned char byte) { return IsDBCSLeadByte(byte) != 0; }

void CheckInstallDirectory(Doctor* doctor) {
  const std::string where = std::string("install directory (HKCU\\") + kSetupKey + " \"" + kSetupValue + "\"): ";
  const std::string without = "; without it Tx_URLGetEtcFile asks the service for every file (zxhost --setup-path DIR sets it)";
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kSetupKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    doctor->Fail(where + "the key does not exist" + without);
    return;
  }
  char path[kSetupPathSize];
  DWORD size = sizeof(path);
  DWORD type = 0;
  const LONG rc = RegQueryValueExA(key, kSetupValue, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
  RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) {
    doctor->Fail(where + "not set" + without);
    return;
  }
  if (rc == ERROR_MORE_DATA) {
    doctor->Fail(where + "longer than " + std::to_string(kSetupPathSize) +
                 " bytes: the library cannot read it; give a shorter path");
    return;
  }
  if (rc != ERROR_SUCCESS) {
    doctor->Fail(where + "cannot be read: " + Win32ErrorText(static_cast<DWORD>(rc)));
    return;
  }
  if (type != REG_SZ) {
    doctor->Fail(where + "is of type " + std::to_string(type) +
                 ", and the library reads REG_SZ only; write it as a plain string");
    return;
  }
  if (FinishSetupPath(path, sizeof(path), size, LeadByte) == 0) {
    doctor->Fail(where + "empty, or too long to take its separator; the library counts it as absent");
    return;
  }
  // Asked without its separator, a file answers as a file.
  std::string bare = path;
  if (bare.size() > 3) bare.pop_back();
  const DWORD attributes = GetFileAttributesA(bare.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    doctor->Fail(where + path + " does not exist: " + Win32ErrorText(GetLastError()) +
                 "; create it or set another");
    return;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    doctor->Fail(where + path + " is a file, not a directory; set the folder that holds the files");
    return;
  }
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((std::string(path) + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    doctor->Fail(where + path + " cannot be listed: " + Win32ErrorText(GetLastError()));
    return;
  }
  int files = 0;
  do {
    files += (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  } while (FindNextFileA(search, &found));
  FindClose(search);
  doctor->Ok(where + path + ", a readable directory with " + std::to_string(files) + " file" +
             (files == 1 ? "" : "s"));
}

// ---- Log directory -----------------------------------------------------------

// The library's rotation, asked which file it would open, without opening
// or creating anything.
struct DryRun {
  bool chosenFull = false;
};

int64_t UnixSeconds(const FILETIME& time) {
  ULARGE_INTEGER t;
  t.LowPart = time.dwLowDateTime;
  t.HighPart = time.dwHighDateTime;
  return static_cast<int64_t>(t.QuadPart / 10000000ULL) - 11644473600LL;
}

bool DryStatus(void*, const char* path, LogFileStatus* status) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
  status->size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  status->modified = UnixSeconds(data.ftLastWriteTime);
  return true;
}

bool DryOpen(void* context, const char* path, bool afresh) {
  if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) return true;  // it would be created
  static_cast<DryRun*>(context)->chosenFull = afresh;
  // Held open elsewhere (the library opens without sharing), it is skipped.
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

std::string NextLogFile(const std::string& directory, LogKind kind, int32_t limit, int32_t reserve) {
  char path[kLogPathSize];
  const size_t digit = FormatLogFileName(directory.c_str(), kLogPrefix, kind, path);
  if (digit == 0) return "(none: the name does not fit)";
  DryRun run;
  const LogFileSystem fs{&run, DryStatus, DryOpen};
  const int chosen = OpenRotatingLogFile(path, digit, limit, reserve, fs);
  if (chosen == 0) return "(none: both files are held open elsewhere)";
  std::string name = path + directory.size() + 1;
  if (run.chosenFull) name += " (both full: it is emptied first)";
  return name;
}

void CheckLogDirectory(Doctor* doctor, const HostWebBlock& block) {
  const std::string root = block.logRoot;
  if (root.size() > kLogRootMax) {
    doctor->Fail("log directory: the log root is " + std::to_string(root.size()) +
                 " characters, and the library keeps no log beyond " + std::to_string(kLogRootMax) +
                 "; choose a shorter log root");
    return;
  }
  const std::string directory = root + kLogFolder;
  const std::string where = "log directory " + directory + ": ";
  const DWORD attributes = GetFileAttributesA(directory.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    doctor->Fail(where + "does not exist, and the library does not create it: the log is lost; "
                 "create it (any zxhost command but doctor does)");
    return;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    doctor->Fail(where + "is a file, not a directory: the log is lost; remove it and create the folder");
    return;
  }
  char probe[MAX_PATH + 64];
  snprintf(probe, sizeof(probe), "%s\\zxhost-doctor-%lu.tmp", directory.c_str(), GetCurrentProcessId());
  HANDLE file = CreateFileA(probe, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    doctor->Fail(where + "no file can be created in it: " + Win32ErrorText(GetLastError()) +
                 "; make it writable");
    return;
  }
  CloseHandle(file);
  ULARGE_INTEGER freeBytes;
  if (!GetDiskFreeSpaceExA(directory.c_str(), &freeBytes, nullptr, nullptr)) freeBytes.QuadPart = 0;
  const std::string next = "errors go to " + NextLogFile(directory, LogKind::Error, kErrorLogLimit, kErrorLogReserve) +
                           " next, trace to " + NextLogFile(directory, LogKind::Trace, kTraceLogLimit, kTraceLogReserve) +
                           " next";
  char room[64];
  snprintf(room, sizeof(room), "%.1f MiB free", static_cast<double>(freeBytes.QuadPart) / (1 << 20));
  if (freeBytes.QuadPart < kFreeRoomMin) {
    doctor->Fail(where + "writable, but only " + room + ": lines that do not fit vanish; make room");
    return;
  }
  doctor->Ok(where + "exists, writable; " + next + "; " + room);
}

// ---- Trace switch, library ---------------------------------------------------

void CheckTraceSwitch(Doctor* doctor) {
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, kTraceSwitchName);
  const std::string where = std::string("trace switch ") + kTraceSwitchName + ": ";
  if (mutex != nullptr) {
    CloseHandle(mutex);
    doctor->Ok(where + "on: a library loaded now writes the trace log too");
  } else {
    doctor->Ok(where + "off: a library loaded now writes the error log only (zxhost --trace turns "
               "it on for its run)");
  }
}

std::string FileVersion(const std::string& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return "";
  std::vector<char> data(size);
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoA(path.c_str(), 0, size, data.data()) ||
      !VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&info), &length) || info == nullptr) {
    return "";
  }
  char text[64];
  snprintf(text, sizeof(text), "%u.%u.%u.%u", HIWORD(info->dwFileVersionMS),
           LOWORD(info->dwFileVersionMS), HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
  return text;
}

void CheckLibrary(Doctor* doctor, const HostOptions& options) {
  const std::string path = LibraryPath(options);
  const std::string where = "library " + path + ": ";
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    doctor->Fail(where + "not found; build it (./run build) or name it with --dll");
    return;
  }
  const std::string version = FileVersion(path);
  // Mapped without running its entry point: a library that attaches would
  // configure its log and, with the trace switch on, write a trace of its
  // own load and unload into the host's log. The doctor only looks.
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (module == nullptr) {
    doctor->Fail(where + "cannot be loaded: " + Win32ErrorText(GetLastError()) +
                 "; is it a 32-bit DLL?");
    return;
  }
  std::string missing;
  for (const ExportName& e : kExports) {
    const FARPROC byName = GetProcAddress(module, e.name);
    const FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(e.ordinal));
    if (byName == nullptr) {
      missing += std::string(missing.empty() ? "" : ", ") + e.name;
    } else if (byName != byOrdinal) {
      missing += std::string(missing.empty() ? "" : ", ") + e.name + " not at ordinal " +
                 std::to_string(e.ordinal);
    }
  }
  FreeLibrary(module);
  if (!missing.empty()) {
    doctor->Fail(where + "lacks exports: " + missing + "; it is not ZENDARIX.DLL, or an old one");
    return;
  }
  if (version.empty()) {
    doctor->Fail(where + "all " + std::to_string(kExportCount) +
                 " exports, but no version resource; rebuild it");
    return;
  }
  doctor->Ok(where + "version " + version + ", all " + std::to_string(kExportCount) +
             " exports at their ordinals");
}

// ---- What the logs hold --------------------------------------------------------

constexpr size_t kLastFailures = 5;
constexpr size_t kLastExchanges = 5;

// The last few lines of a log's events, and how many there were: the logs
// are read event by event, never held whole.
struct LastLines {
  explicit LastLines(size_t most) : max(most) {}
  void Add(std::string line) {
    ++count;
    lines.push_back(std::move(line));
    if (lines.size() > max) lines.pop_front();
  }
  size_t max;
  size_t count = 0;
  std::deque<std::string> lines;
};

// "1 failure:" (or "the last 5 of 16 failures:"), then the last lines,
// indented, with what came from the log escaped.
void PrintLast(const LastLines& last, const char* noun) {
  std::string count = std::to_string(last.count) + " " + noun + (last.count == 1 ? "" : "s");
  if (last.lines.size() != last.count) {
    count = "the last " + std::to_string(last.lines.size()) + " of " + count;
  }
  printf("%s:\n", count.c_str());
  for (const std::string& line : last.lines) printf("  %s\n", zxlog::SafeText(line).c_str());
}

void PrintDamaged(size_t stretches, const char* log) {
  if (stretches == 0) return;
  printf("  and %zu stretch%s of the %s log that could not be read\n", stretches,
         stretches == 1 ? "" : "es", log);
}

// The latest failures (one sentence each, as zxlog errors tells them) and
// exchanges (one line each) of the log directory the checks looked at.
// Only reads: it changes neither the logs nor the verdict.
void ShowLogs(const HostWebBlock* block) {
  printf("\n");
  if (block == nullptr) {
    printf("logs: not read, there is no host block to name the log directory\n");
    return;
  }
  const std::string directory = std::string(block->logRoot) + kLogFolder;
  const DWORD attributes = GetFileAttributesA(directory.c_str());
  if (strlen(block->logRoot) > kLogRootMax || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    printf("logs: none, there is no log directory %s\n", directory.c_str());
    return;
  }
  printf("logs in %s (zxlog errors DIR, zxlog trace DIR show them whole):\n",
         zxlog::SafeText(directory).c_str());
  std::vector<std::string> problems;
  bool found = false;
  LastLines failures(kLastFailures);
  size_t damaged = 0;
  zxlog::ForEachErrorEvent(directory, &found, &problems, [&](const zxlog::ErrorEvent& e) {
    if (e.damaged) {
      ++damaged;
    } else {
      failures.Add(zxlog::FormatTime(e.lines.front().time) + "  " + zxlog::EventSentence(e));
    }
  });
  if (!found) {
    printf("no failures: there is no error log (the library writes %s.1 at the first failure)\n",
           kLogPrefix);
  } else if (failures.count == 0) {
    printf("no failures: the error log holds none\n");
  } else {
    PrintLast(failures, "failure");
  }
  PrintDamaged(damaged, "error");

  LastLines exchanges(kLastExchanges);
  damaged = 0;
  zxlog::ForEachTraceEvent(directory, &found, &problems, [&](const zxlog::TraceEvent& e) {
    damaged += e.kind == zxlog::TraceEvent::Kind::Damage;
    if (e.kind != zxlog::TraceEvent::Kind::Exchange) return;
    exchanges.Add((e.haveTime ? zxlog::FormatTime(e.time) : std::string("(time unknown)     ")) +
                  "  " + zxlog::ExchangeSummary(e.exchange));
  });
  if (!found) {
    printf("no exchanges: there is no trace log (the library writes one only while the trace switch is on)\n");
  } else if (exchanges.count == 0) {
    printf("no exchanges: the trace log holds none\n");
  } else {
    PrintLast(exchanges, "exchange");
  }
  PrintDamaged(damaged, "trace");
  for (const std::string& p : problems) printf("  %s\n", zxlog::SafeText(p).c_str());
}

}  // namespace

int RunDoctor(const HostOptions& options) {
  Doctor doctor;
  HostWebBlock block;
  const bool haveBlock = CheckHostBlock(&doctor, options, &block);
  if (haveBlock) {
    CheckPipe(&doctor, block);
    CheckInstallDirectory(&doctor);
    CheckLogDirectory(&doctor, block);
  } else {
    doctor.Fail("pipe: not checked, there is no host block to name it");
    CheckInstallDirectory(&doctor);
    doctor.Fail("log directory: not checked, there is no host block to name it");
  }
  CheckTraceSwitch(&doctor);
  CheckLibrary(&doctor, options);
  if (doctor.failed == 0) {
    printf("doctor: all %d checks passed\n", doctor.checks);
  } else {
    printf("doctor: %d of %d checks failed\n", doctor.failed, doctor.checks);
  }
  ShowLogs(haveBlock ? &block : nullptr);
  return doctor.failed == 0 ? kExitOk : kExitDoctor;
}
