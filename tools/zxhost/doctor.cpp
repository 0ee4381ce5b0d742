// zxhost doctor: what the library will find when a host loads it, checked
// the way the library reads it, one line per check with what to do.
#include <cstdio>
#include <cstring>
#include <deque>

#include "lifecycle/setup_path.h"
#include "log/log_format.h"
#include "win32/file_time.h"
#include "wire/frame.h"
#include "wire/functions.h"
#include "zxhost/zxhost.h"
#include "zxlog/pair_reader.h"
#include "zxlog/safe_text.h"
#include "zxlog/views.h"

#include <tlhelp32.h>

namespace {

// One budget for getting hold of a pipe instance: the rounds of the loop in CheckPipe share it,
// they do not each get 3 s.
constexpr DWORD kPipeWaitMs = 3000;
// This limit holds for each transfer, not for the whole exchange: CheckPipe's write, header read
// and body read each get their own 5 s.
constexpr DWORD kReplyWaitMs = 5000;
// In bytes, so 1 MiB. A log directory with less room than this fails its check even though files
// can be created in it.
constexpr ULONGLONG kFreeRoomMin = 1 << 20;

// OK and WARN pass; a WARN is a part the library does without (or a fact
// doctor cannot see), which --strict turns into a failure.
struct Doctor {
  // Counts every verdict whatever its kind, so `failed` and `warned` are parts of it. RunDoctor's
  // totals are right only while a check gives exactly one verdict on each path through it, which
  // is why the checks return straight after a Fail or Warn.
  int checks = 0;
  int failed = 0;
  int warned = 0;

  void Ok(const std::string& text) {
    ++checks;
    printf("OK   %s\n", text.c_str());
  }
  void Warn(const std::string& text) {
    ++checks;
    ++warned;
    printf("WARN %s\n", text.c_str());
  }
  void Fail(const std::string& text) {
    ++checks;
    ++failed;
    printf("FAIL %s\n", text.c_str());
  }
};

// Padded with zeros to eight digits, the form in which the pipe id is shown and put into the
// suggested command line: 0x1F gives "0000001F".
std::string Hex8(uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(value));
  return text;
}

// ---- Host block --------------------------------------------------------------

// With --inherit: the block of the process that started doctor, read out
// of that process through the handle value VELDAWEB_SHARE names, for a host
// whose mapping is not inheritable; `from` names the process.
bool ReadHostsOwnBlock(ZendarixHostBlock* block, std::string* from);

// True only when `block` is filled and its log root has a terminator. The later checks and
// ShowLogs rely on that, as they use logRoot as a C string; RunDoctor hands them the block only
// after a true.
bool CheckHostBlock(Doctor* doctor, const HostOptions& options, ZendarixHostBlock* block) {
  std::string problem;
  std::string what = options.inherit ? "inherited" : "published by zxhost";
  std::string from;
  // The order of the tests matters: the parent process is asked only when the inherited handle
  // gave no block and --inherit was given. If it supplies one, this branch is taken and the
  // problem text of the first attempt is not looked at.
  if (!ReadInheritedBlock(block, &problem) && options.inherit && ReadHostsOwnBlock(block, &from)) {
    what = "the host's own, read out of " + from +
           ": its mapping is not inheritable, which its library does not need, but a child of the "
           "host gets no block";
  } else if (!problem.empty()) {
    doctor->Fail("host block (" + std::string(what) + "): " + problem +
                 "; the host must publish the block and set the variable before it loads the "
                 "library (zxhost without --inherit publishes one). A host without it keeps no "
                 "log, and every call that needs the service fails (TX_ERR_SERVICE, 0 from the "
                 "Tx_OleURL calls): start it with zxhost run -- PROGRAM, or publish the block "
                 "with ZendarixPublishHostBlock (zendarix.h) in a launcher");
    return false;
  }
  // Starts as an empty string so that the messages below stay printable if the variable cannot be
  // read.
  char digits[16] = "";
  GetEnvironmentVariableA(ZENDARIX_HOST_BLOCK_VARIABLE, digits, sizeof(digits));
  // Has to come before the OK line below, which appends logRoot as a C string and would read past
  // the field if it had no end.
  if (LogRootLength(*block) < 0) {
    doctor->Fail("host block: VELDAWEB_SHARE=" + std::string(digits) +
                 ": the log root at offset 16 has no terminator; the host must write a "
                 "NUL-terminated log root");
    return false;
  }
  // memchr stays inside the field, so strlen runs only once a NUL is known to lie there. Without
  // one the suffix is shown as its first 63 characters, and the message says so.
  const bool suffixEnds = memchr(block->pipeSuffix, '\0', sizeof(block->pipeSuffix)) != nullptr;
  const std::string suffix(block->pipeSuffix, suffixEnds ? strlen(block->pipeSuffix) : 63);
  doctor->Ok("host block (" + std::string(what) + "): VELDAWEB_SHARE=" + digits +
             " names a readable mapping of " + std::to_string(ZENDARIX_HOST_BLOCK_SIZE) + " bytes: pipe id " +
             Hex8(block->pipeId) + ", suffix \"" + suffix + "\"" +
             (suffixEnds ? "" : " (no terminator: cut at 63 characters)") + ", log root \"" +
             block->logRoot + "\"");
  return true;
}

// ---- Pipe ------------------------------------------------------------------------

// One overlapped read or write, waited for at most kReplyWaitMs. The bytes
// moved, or -1.
long TimedIo(HANDLE pipe, bool write, void* data, DWORD size) {
  // Lives on this stack frame while the system may still write to it, so the operation has to be
  // over before the function returns.
  OVERLAPPED ov;
  memset(&ov, 0, sizeof(ov));
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) return -1;
  DWORD moved = 0;
  // The byte count is passed as null because the transfer is overlapped; GetOverlappedResult
  // delivers it. A transfer that completes at once signals the event too, so it takes the same
  // path below as a pending one.
  BOOL ok = write ? WriteFile(pipe, data, size, nullptr, &ov) : ReadFile(pipe, data, size, nullptr, &ov);
  if (ok || GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(ov.hEvent, kReplyWaitMs) != WAIT_OBJECT_0) {
      // CancelIo only requests the cancellation. The second wait gives the operation time to
      // finish, as until then it can still touch `ov` and the caller's buffer. The result is a
      // failure even if the transfer completes in the meantime.
      CancelIo(pipe);
      WaitForSingleObject(ov.hEvent, kReplyWaitMs);
      ok = FALSE;
    } else {
      // FALSE, as the event is signalled already and there is nothing left to wait for. A transfer
      // that ended with an error makes this call fail, which becomes -1 below.
      ok = GetOverlappedResult(pipe, &ov, &moved, FALSE);
    }
  }
  CloseHandle(ov.hEvent);
  // -1 keeps a failure apart from a transfer of 0 bytes. Callers compare the result with the exact
  // size they asked for, so a short transfer counts as a failure for them as well.
  return ok ? static_cast<long>(moved) : -1;
}

// Gives a text in every case: what cannot be found out is replaced by the reason, so that a server
// doctor may not open does not spoil the pipe check. Needs a connected pipe.
std::string ServerProcess(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) {
    return "server process unknown: " + Win32ErrorText(GetLastError());
  }
  std::string text = "process " + std::to_string(pid);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return text + ", image path unknown: " + Win32ErrorText(GetLastError());
  char image[MAX_PATH];
  // Goes in as the room in `image` and comes back as the length without the NUL, which is why the
  // string is built from pointer and length.
  DWORD size = sizeof(image);
  if (QueryFullProcessImageNameA(process, 0, image, &size)) {
    text += " " + std::string(image, size);
  } else {
    text += ", image path unknown: " + Win32ErrorText(GetLastError());
  }
  CloseHandle(process);
  return text;
}

// Goes as far as a client can without causing work in the service: builds the name, waits for a
// free instance, connects, sends one request and reads its result. Each early return has given its
// one verdict, and the pipe is closed before the last one is given.
void CheckPipe(Doctor* doctor, const ZendarixHostBlock& block) {
  char name[kPipeNameSize];
  // The name is built from the block alone. A suffix that is refused ends the check here, as there
  // is then no pipe to try.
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
    // What is left of the 3 s: 1200 ms after `begin` it is 3000 - 1200 = 1800. The min caps the
    // elapsed time at 3000, so a late round gives 0 and not a huge unsigned number.
    const DWORD left = kPipeWaitMs - std::min<DWORD>(kPipeWaitMs, GetTickCount() - begin);
    // A timeout of 0 would mean the server's own default wait to WaitNamedPipe, not "do not wait",
    // so 1 ms stands in for it.
    if (!WaitNamedPipeA(name, left == 0 ? 1 : left)) {
      const DWORD error = GetLastError();
      // A timeout means that the pipe exists but had no free instance. Other errors are reported
      // as nobody serving the name, with the command that would start the service.
      if (error == ERROR_SEM_TIMEOUT) {
        doctor->Fail(start + "every instance stayed busy for " + std::to_string(kPipeWaitMs / 1000) +
                     " s: the library would wait for it without a time limit; is the service stuck?");
      } else {
        doctor->Fail(start + "no process serves it (" + Win32ErrorText(error) + "); " + serve);
      }
      return;
    }
    // Opened for overlapped use, which TimedIo needs to put a limit on its reads and writes.
    pipe = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    // Another client can take the free instance between the wait and the open. That shows as
    // ERROR_PIPE_BUSY and is worth another round while time is left; a different error will not go
    // away by waiting.
    if (error != ERROR_PIPE_BUSY || GetTickCount() - begin >= kPipeWaitMs) {
      doctor->Fail(start + "cannot connect: " + Win32ErrorText(error));
      return;
    }
  }
  // Asked while the pipe is still open, as the verdict that names the process is given after
  // CloseHandle.
  const std::string server = ServerProcess(pipe);
  // A connect (function 8, empty body) is the one request with no effect.
  uint8_t frame[kFrameHeaderSize];
  EncodeFrameHeader(FrameHeader{kFnConnect, 0}, frame);
  // Room for the header and the four bytes of the result, the only part of a reply body that is
  // read.
  uint8_t reply[kFrameHeaderSize + 4];
  std::string outcome;
  bool answered = false;
  // Each step runs only if the one before moved exactly its bytes, and the first that does not
  // leaves its reason in `outcome`. `answered` stays false on all of those ways out.
  if (TimedIo(pipe, true, frame, sizeof(frame)) != static_cast<long>(sizeof(frame))) {
    outcome = "the request could not be written";
  } else if (TimedIo(pipe, false, reply, kFrameHeaderSize) != static_cast<long>(kFrameHeaderSize)) {
    outcome = "no reply came (the connection was closed, or " + std::to_string(kReplyWaitMs / 1000) +
              " s passed)";
  } else {
    const FrameHeader header = DecodeFrameHeader(reply);
    // Checked before the body is read: a body announced as shorter than 4 bytes would leave the
    // next read waiting for bytes that do not come. A longer body is accepted, and its rest is
    // left unread.
    if (header.length < 4) {
      outcome = "the reply announces " + std::to_string(header.length) + " bytes, less than a result";
    } else if (TimedIo(pipe, false, reply + kFrameHeaderSize, 4) != 4) {
      outcome = "the reply body did not come";
    } else {
      // Any result value counts as an answer, 0 included; the value is only shown. The check is
      // about whether something at the other end speaks the protocol.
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

// With --setup-path the folder given is checked as the library would take
// it from the registry; the registry is neither read nor written then.
void CheckInstallDirectory(Doctor* doctor, const std::string& given) {
  const std::string value = std::string("HKCU\\") + kSetupKey + " \"" + kSetupValue + "\"";
  const std::string where = given.empty()
                                ? "install directory (" + value + "): "
                                : "install directory (given with --setup-path; doctor does not write " +
                                      value + "): ";
  char path[kSetupPathSize];
  DWORD size = sizeof(path);
  // These defaults let a folder given with --setup-path pass through the same tests as a value
  // read from the registry: it counts as a REG_SZ that was read without error.
  DWORD type = REG_SZ;
  LONG rc = ERROR_SUCCESS;
  if (!given.empty()) {
    // The NUL counts too: a path of 10 characters takes 11 bytes. Too long a path gets the error
    // code the registry would give, so both cases meet in the same message below.
    if (given.size() + 1 > sizeof(path)) {
      rc = ERROR_MORE_DATA;
    } else {
      memcpy(path, given.c_str(), given.size() + 1);
      size = static_cast<DWORD>(given.size() + 1);
    }
  } else {
    // Optional: only Tx_URLGetEtcFile reads it, and without it that call
    // asks the service for every file.
    const std::string without = "; without it Tx_URLGetEtcFile asks the service for every file (a host "
                                "that never calls it needs none; zxhost --setup-path DIR sets it)";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSetupKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
      doctor->Warn(where + "the key does not exist" + without);
      return;
    }
    // `size` goes in as the capacity of `path` and comes back as the number of bytes stored, which
    // FinishSetupPath needs: registry data does not have to end with a NUL.
    rc = RegQueryValueExA(key, kSetupValue, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);
    // The key is there but the value is not. That is a warning, like a missing key, because the
    // library can work without the folder.
    if (rc == ERROR_FILE_NOT_FOUND) {
      doctor->Warn(where + "not set" + without);
      return;
    }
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
  // Tested only after `rc`, as the type means something only once the read has succeeded. A
  // REG_EXPAND_SZ value, type 2, fails here even if its text is a good path.
  if (type != REG_SZ) {
    doctor->Fail(where + "is of type " + std::to_string(type) +
                 ", and the library reads REG_SZ only; write it as a plain string");
    return;
  }
  // Works on `path` in place and has to come before every use of it as a string. From here on the
  // path ends with its separator, which the search pattern below depends on.
  if (FinishSetupPath(path, sizeof(path), size, LeadByte) == 0) {
    doctor->Fail(where + "empty, or too long to take its separator; the library counts it as absent");
    return;
  }
  // Asked without its separator, a file answers as a file.
  std::string bare = path;
  // "C:\ZX\" becomes "C:\ZX", while the three characters of "C:\" stay: without its separator "C:"
  // would mean the current directory of that drive, not its root.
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
  // Attributes can be readable where the listing is not, so the folder is really listed. The "*"
  // goes straight after the separator that `path` already has.
  HANDLE search = FindFirstFileA((std::string(path) + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    doctor->Fail(where + path + " cannot be listed: " + Win32ErrorText(GetLastError()));
    return;
  }
  int files = 0;
  do {
    // The comparison adds 1 for a file and 0 for a directory, so subfolders and the entries "."
    // and ".." are not counted.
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
  // Written by DryOpen through the context pointer and read by NextLogFile after the rotation:
  // whether the file would be emptied before use.
  bool chosenFull = false;
};

// Stands in for the rotation's question about size and age. It reads attributes only, so it works
// on a file another process holds open; false means that nothing could be learned, as for a
// missing file.
bool DryStatus(void*, const char* path, LogFileStatus* status) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
  // The size comes in two halves: high 1 and low 5 give 4294967301 bytes.
  status->size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  status->modified = UnixSeconds(data.ftLastWriteTime);
  return true;
}

// Stands in for the rotation's open. True means the library could take this file, false that it
// would have to go on to another; no file is created or emptied either way.
bool DryOpen(void* context, const char* path, bool afresh) {
  if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) return true;  // it would be created
  static_cast<DryRun*>(context)->chosenFull = afresh;
  // Held open elsewhere (the library opens without sharing), it is skipped.
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // Closed at once: opened without sharing, the file would otherwise be shut to a library that
  // wants to log just now.
  CloseHandle(file);
  return true;
}

// Runs the real rotation, OpenRotatingLogFile, on the two dry functions, so that the answer
// follows the library's own limits and choice and not a second copy of those rules. Gives a file
// name, or a reason in brackets.
std::string NextLogFile(const std::string& directory, LogKind kind, int32_t limit, int32_t reserve) {
  char path[kLogPathSize];
  const size_t digit = FormatLogFileName(directory.c_str(), kLogPrefix, kind, path);
  if (digit == 0) return "(none: the name does not fit)";
  DryRun run;
  // `run` is the context handed back to DryOpen, so it has to outlive the call below.
  const LogFileSystem fs{&run, DryStatus, DryOpen};
  const int chosen = OpenRotatingLogFile(path, digit, limit, reserve, fs);
  if (chosen == 0) return "(none: both files are held open elsewhere)";
  // Skips the directory and the separator after it. With the directory "C:\log", 6 + 1 = 7
  // characters go, and "C:\log\x.1" is shown as "x.1".
  std::string name = path + directory.size() + 1;
  if (run.chosenFull) name += " (both full: it is emptied first)";
  return name;
}

// Tests from the cheap to the telling: length of the root, existence, kind, a file really created,
// then free space. Needs a block that CheckHostBlock accepted, as the root is read up to its NUL.
void CheckLogDirectory(Doctor* doctor, const ZendarixHostBlock& block) {
  const std::string root = block.logRoot;
  if (root.size() > kLogRootMax) {
    doctor->Fail("log directory: the log root is " + std::to_string(root.size()) +
                 " characters, and the library keeps no log beyond " + std::to_string(kLogRootMax) +
                 "; choose a shorter log root");
    return;
  }
  // The folder is joined on without a separator being added here, in the same way as in ShowLogs,
  // so both look at the same directory.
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
  // Creating a file is the real test, as attributes do not tell whether access rights allow it.
  // The process id keeps two doctors apart, CREATE_NEW refuses to touch a file that exists, and
  // with delete-on-close the system removes the probe even if doctor is ended midway.
  HANDLE file = CreateFileA(probe, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    doctor->Fail(where + "no file can be created in it: " + Win32ErrorText(GetLastError()) +
                 "; the library's log lines are lost, while its calls work as before; make it "
                 "writable");
    return;
  }
  CloseHandle(file);
  ULARGE_INTEGER freeBytes;
  // Asks for the room available to this user, which a quota can make smaller than the free space
  // of the disk. If the question fails, the room counts as 0 and the check fails instead of
  // passing on an unknown.
  if (!GetDiskFreeSpaceExA(directory.c_str(), &freeBytes, nullptr, nullptr)) freeBytes.QuadPart = 0;
  const std::string next = "errors go to " + NextLogFile(directory, LogKind::Error, kErrorLogLimit, kErrorLogReserve) +
                           " next, trace to " + NextLogFile(directory, LogKind::Trace, kTraceLogLimit, kTraceLogReserve) +
                           " next";
  char room[64];
  // Divided by 2^20: 5767168 bytes are shown as "5.5 MiB free".
  snprintf(room, sizeof(room), "%.1f MiB free", static_cast<double>(freeBytes.QuadPart) / (1 << 20));
  if (freeBytes.QuadPart < kFreeRoomMin) {
    doctor->Fail(where + "writable, but only " + room + ": lines that do not fit vanish; make room");
    return;
  }
  doctor->Ok(where + "exists, writable; " + next + "; " + room);
}

// ---- Trace switch, library ---------------------------------------------------

void CheckTraceSwitch(Doctor* doctor) {
  // The switch is the mere existence of a mutex with this name. It is opened, not created, as
  // creating it would turn the trace on.
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, kTraceSwitchName);
  const std::string where = std::string("trace switch ") + kTraceSwitchName + ": ";
  if (mutex != nullptr) {
    // A named mutex lives until its last handle is closed, so a handle kept here could hold the
    // switch on after its owner has gone.
    CloseHandle(mutex);
    doctor->Ok(where + "on: a library loaded now writes the trace log too");
  } else {
    // Off is OK and not a warning: both positions are normal, and the line only tells which logs
    // to expect.
    doctor->Ok(where + "off: a library loaded now writes the error log only (zxhost --trace turns "
               "it on for its run)");
  }
}

// Empty for every way of not finding a version: no resource, unreadable data or no fixed part.
// CheckLibrary turns the empty text into its own verdict.
std::string FileVersion(const std::string& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return "";
  std::vector<char> data(size);
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  // `info` is set to point into `data` and is not a copy, so it may be used only while the vector
  // lives.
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
  // Read from the file itself, before the library is mapped, but judged last: missing exports say
  // more about a wrong library than a missing version does.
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
  // Collects all the misfits instead of stopping at the first, so that one run shows the whole
  // list.
  for (const ExportName& e : kExports) {
    const FARPROC byName = GetProcAddress(module, e.name);
    // Asked for by number as well, because a host may link by ordinal. Both questions have to lead
    // to the same address; a name that is there but sits at another ordinal is listed as "NAME not
    // at ordinal N".
    const FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(e.ordinal));
    if (byName == nullptr) {
      missing += std::string(missing.empty() ? "" : ", ") + e.name;
    } else if (byName != byOrdinal) {
      missing += std::string(missing.empty() ? "" : ", ") + e.name + " not at ordinal " +
                 std::to_string(e.ordinal);
    }
  }
  // The addresses were only compared, not called, and the list holds its own text, so the library
  // can go before the verdict.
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

// ---- The host that started doctor (--inherit) ---------------------------------

// The library reads the block once, when it loads: a block published after
// that gives it no log for the life of the process. Run from the host
// (zxhost --inherit doctor), doctor looks at that process: whether it has
// the library loaded, whether it links it at load time (then it loaded
// before main), and whether the block came from the host's own launcher
// (that process holds the same block at the same handle value: inherited
// handles keep their values), which is the only way a block is in time for
// a host linked at load time.

struct ProcessInfo {
  // Filled by FindProcess. `parent` is the id noted when the process started; that process may
  // have ended since and its id may belong to another, which is what StartedBefore is for.
  DWORD pid = 0;
  DWORD parent = 0;
  std::string image;
};

bool FindProcess(DWORD pid, ProcessInfo* info) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32 entry;
  // The Toolhelp calls fail if the size is not filled in before the first of them.
  entry.dwSize = sizeof(entry);
  bool found = false;
  // The step to the next entry runs once more after a hit, so what is wanted from `entry` is
  // copied inside the loop.
  for (BOOL more = Process32First(snapshot, &entry); more && !found; more = Process32Next(snapshot, &entry)) {
    if (entry.th32ProcessID != pid) continue;
    found = true;
    info->pid = pid;
    info->parent = entry.th32ParentProcessID;
    info->image = entry.szExeFile;
  }
  CloseHandle(snapshot);
  if (!found) return false;
  // The snapshot gives the file name only. If the process can be opened, the full path replaces
  // it; if not, the bare name stays and the process still counts as found.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process != nullptr) {
    char image[MAX_PATH];
    DWORD size = sizeof(image);
    if (QueryFullProcessImageNameA(process, 0, image, &size)) info->image.assign(image, size);
    CloseHandle(process);
  }
  return true;
}

std::string Describe(const ProcessInfo& p) { return "process " + std::to_string(p.pid) + " (" + p.image + ")"; }

// A partial read counts as a failure, so callers do not work with a half-filled structure.
bool ReadRemote(HANDLE process, uintptr_t address, void* to, size_t size) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, reinterpret_cast<const void*>(address), to, size, &got) && got == size;
}

// Whether the image at `base` in `process` names `library` in its import
// directory (a load-time link), by the PE headers in its memory.
bool ImportsLibrary(HANDLE process, uintptr_t base, const char* library) {
  // The headers are read step by step, as each gives the address of the next: the DOS header leads
  // to the NT headers, and these to the import directory. A signature that does not match ends the
  // search with false.
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS32 nt;
  if (!ReadRemote(process, base, &dos, sizeof(dos)) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
      !ReadRemote(process, base + static_cast<uintptr_t>(dos.e_lfanew), &nt, sizeof(nt)) ||
      nt.Signature != IMAGE_NT_SIGNATURE ||
      nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) {
    return false;
  }
  const IMAGE_DATA_DIRECTORY& imports = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return false;
  // The table ends at a descriptor without a name. The cap of 4096 ends the loop even in an image
  // whose table has no such end.
  for (uintptr_t i = 0; i < 4096; ++i) {
    IMAGE_IMPORT_DESCRIPTOR descriptor;
    // Addresses in the headers are relative to the image, so `base` is added to each before it is
    // read.
    if (!ReadRemote(process, base + imports.VirtualAddress + i * sizeof(descriptor), &descriptor,
                    sizeof(descriptor)) ||
        descriptor.Name == 0) {
      return false;
    }
    char name[32];
    if (ReadRemote(process, base + descriptor.Name, name, sizeof(name))) {
      // The 32 bytes are copied as they lie in memory, with whatever follows the name, so the last
      // one is made a NUL. Names longer than 31 characters are cut.
      name[sizeof(name) - 1] = '\0';
      if (_stricmp(name, library) == 0) return true;
    }
  }
  return false;
}

// The host block `process` holds at the handle value `value`, if it holds
// a mapping there.
bool ReadBlockOf(DWORD pid, uint32_t value, ZendarixHostBlock* block) {
  // A handle value means something only in its own process, so the handle is duplicated into this
  // one before it is used. `block` is written only when the function returns true.
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
  if (process == nullptr) return false;
  HANDLE mapping = nullptr;
  const bool duplicated = DuplicateHandle(process, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)),
                                          GetCurrentProcess(), &mapping, FILE_MAP_READ, FALSE, 0) != 0;
  CloseHandle(process);
  if (!duplicated) return false;
  // This is the test that the handle names a mapping at all: a file or event that happens to have
  // this value gives no view. A mapping smaller than the block gives none either.
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, ZENDARIX_HOST_BLOCK_SIZE);
  if (view != nullptr) {
    // Copied out, so that the caller's block does not depend on the view or on the other process
    // living on.
    memcpy(block, view, ZENDARIX_HOST_BLOCK_SIZE);
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
  return view != nullptr;
}

// Whether process `older` is still the one that started before `younger`
// (a process id is reused once its process has ended).
bool StartedBefore(DWORD older, DWORD younger) {
  // Element 0 belongs to `older` and element 1 to `younger`. The exit, kernel and user times have
  // to be taken from the call but are not used.
  FILETIME created[2], ignored[3];
  const DWORD pids[2] = {older, younger};
  for (int i = 0; i < 2; ++i) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pids[i]);
    // A process that cannot be asked gives false: callers then treat it as not being the parent
    // and do not trust a reused id.
    if (process == nullptr) return false;
    const BOOL ok = GetProcessTimes(process, &created[i], &ignored[0], &ignored[1], &ignored[2]);
    CloseHandle(process);
    if (!ok) return false;
  }
  // Equal times pass, as two processes can start within one step of the clock. If the parent id
  // now belongs to a process created at 10:05 and the child dates from 10:00, the id was reused
  // and the answer is false.
  return CompareFileTime(&created[0], &created[1]) <= 0;
}

bool ReadHostsOwnBlock(ZendarixHostBlock* block, std::string* from) {
  char digits[16];
  ProcessInfo self, host;
  // Each step feeds the next: eight digits in the variable, this process, its parent, proof that
  // the parent is still the same process, then the block at that handle value in it. A length
  // other than 8 also covers a variable that is not set or does not fit.
  if (GetEnvironmentVariableA(ZENDARIX_HOST_BLOCK_VARIABLE, digits, sizeof(digits)) != 8 ||
      !FindProcess(GetCurrentProcessId(), &self) || !FindProcess(self.parent, &host) ||
      !StartedBefore(host.pid, self.pid) || !ReadBlockOf(host.pid, ParseHandleDigits(digits), block)) {
    return false;
  }
  *from = Describe(host);
  return true;
}

// Gathers three facts and then gives one verdict: whether the parent has the library loaded,
// whether it links it at load time, and whether its own launcher holds the same block. What cannot
// be found out leads to a warning, not a failure.
void CheckHostProcess(Doctor* doctor, const ZendarixHostBlock& block) {
  ProcessInfo self, host, launcher;
  if (!FindProcess(GetCurrentProcessId(), &self) || !FindProcess(self.parent, &host)) {
    doctor->Warn("host process: the process that started doctor is not to be found (it has ended?): "
                 "whether its library found the block when it loaded is not known");
    return;
  }
  const std::string where = "host " + Describe(host) + ": ";
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, host.pid);
  HANDLE modules = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, host.pid);
  if (process == nullptr || modules == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Only one of the two may have failed, so the other still has to be closed.
    if (process != nullptr) CloseHandle(process);
    if (modules != INVALID_HANDLE_VALUE) CloseHandle(modules);
    doctor->Warn(where + "cannot be looked at (" + Win32ErrorText(error) +
                 "): whether its library found the block when it loaded is not known");
    return;
  }
  MODULEENTRY32 entry;
  entry.dwSize = sizeof(entry);
  uintptr_t exeBase = 0;
  std::string library;
  for (BOOL more = Module32First(modules, &entry); more; more = Module32Next(modules, &entry)) {
    if (exeBase == 0) exeBase = reinterpret_cast<uintptr_t>(entry.modBaseAddr);  // the program comes first
    // Compared without regard to case, as Windows treats module names. `library` stays empty if
    // the host has not loaded it, which is decided below.
    if (_stricmp(entry.szModule, ZENDARIX_DLL_NAME) == 0) library = entry.szExePath;
  }
  CloseHandle(modules);
  // Needs the process handle, so it comes before CloseHandle. Without a base address there are no
  // headers to read, and the link counts as one made at run time.
  const bool loadTime = exeBase != 0 && ImportsLibrary(process, exeBase, ZENDARIX_DLL_NAME);
  CloseHandle(process);
  if (library.empty()) {
    doctor->Ok(where + "has not loaded " ZENDARIX_DLL_NAME " (yet): a library it loads from now on "
               "finds this block");
    return;
  }
  char digits[16] = "";
  GetEnvironmentVariableA(ZENDARIX_HOST_BLOCK_VARIABLE, digits, sizeof(digits));
  ZendarixHostBlock launched;
  // Parent 0: started from outside Windows (a Unix shell under Wine), so
  // no launcher of this system could have published the block.
  const bool hasLauncher = host.parent != 0;
  // The launcher counts as alive only if the id is found and still names a process older than the
  // host. The && also keeps `launcher` from being used before it is filled.
  const bool launcherAlive =
      hasLauncher && FindProcess(host.parent, &launcher) && StartedBefore(launcher.pid, host.pid);
  // The same handle value is not enough, as another process can have some other mapping there; the
  // bytes have to be equal too. `launched` is compared only after it has been filled.
  const bool fromLauncher = launcherAlive && ReadBlockOf(launcher.pid, ParseHandleDigits(digits), &launched) &&
                            memcmp(&launched, &block, sizeof(block)) == 0;
  const std::string loaded = "has " + library + " loaded, " +
                             (loadTime ? "linked at load time (it loaded before main)" : "loaded at run time");
  // The order decides: a block from the launcher settles the matter for both kinds of link.
  // Without that, loading at run time leaves the order unknown, and so does a launcher that has
  // ended. What remains is a host linked at load time whose launcher runs without this block, or
  // that has none, and that fails.
  if (fromLauncher) {
    doctor->Ok(where + loaded + "; the block came from its launcher, " + Describe(launcher) +
               ", before it started: the library found it when it loaded and keeps its log");
  } else if (!loadTime) {
    doctor->Warn(where + loaded + ": the library keeps its log only if the block was there before "
                 "LoadLibrary, and doctor cannot see that order (the block did not come from a "
                 "launcher that still runs)");
  } else if (hasLauncher && !launcherAlive) {
    doctor->Warn(where + loaded + "; the process that started it (" + std::to_string(host.parent) +
                 ") has ended, so doctor cannot tell whether the block came from there (in time) or "
                 "from the host itself (late: then the library keeps no log)");
  } else {
    doctor->Fail(where + loaded + ", and it published this block itself, after that: the block came "
                 "late, so the library keeps no log for the life of the process (its calls still "
                 "work); start the host with the block already published: zxhost run -- PROGRAM, or "
                 "ZendarixPublishHostBlock (zendarix.h) in a launcher");
  }
}

// ---- What the logs hold --------------------------------------------------------

constexpr size_t kLastFailures = 5;
constexpr size_t kLastExchanges = 5;

// The last few lines of a log's events, and how many there were: the logs
// are read event by event, never held whole.
struct LastLines {
  // `max` is how many lines are kept. `count` goes on beyond it: after 16 lines with a `max` of 5,
  // `count` is 16 and `lines` holds the 12th to the 16th.
  explicit LastLines(size_t most) : max(most) {}
  void Add(std::string line) {
    ++count;
    lines.push_back(std::move(line));
    // One line out for each one in is enough to keep the size at `max`, so a long log costs no
    // more memory than a short one.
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
  // The sizes differ only if lines were dropped, so this adds "the last N of" just when the list
  // is not complete.
  if (last.lines.size() != last.count) {
    count = "the last " + std::to_string(last.lines.size()) + " of " + count;
  }
  printf("%s:\n", count.c_str());
  for (const std::string& line : last.lines) printf("  %s\n", zxlog::SafeText(line).c_str());
}

// Prints nothing for 0, so ShowLogs can call it after either log without asking first.
void PrintDamaged(size_t stretches, const char* log) {
  if (stretches == 0) return;
  printf("  and %zu stretch%s of the %s log that could not be read\n", stretches,
         stretches == 1 ? "" : "es", log);
}

// The latest failures (one sentence each, as zxlog errors tells them) and
// exchanges (one line each) of the log directory the checks looked at.
// Only reads: it changes neither the logs nor the verdict.
void ShowLogs(const ZendarixHostBlock* block) {
  // Comes after the verdict and takes no Doctor, so nothing found in the logs can change the
  // totals or the exit code.
  printf("\n");
  if (block == nullptr) {
    printf("logs: not read, there is no host block to name the log directory\n");
    return;
  }
  const std::string directory = std::string(block->logRoot) + kLogFolder;
  const DWORD attributes = GetFileAttributesA(directory.c_str());
  // Does not rely on CheckLogDirectory having passed, since ShowLogs runs after failed checks too;
  // it repeats the tests on the length of the root, existence and kind.
  if (strlen(block->logRoot) > kLogRootMax || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    printf("logs: none, there is no log directory %s\n", directory.c_str());
    return;
  }
  printf("logs in %s (zxlog errors DIR, zxlog trace DIR show them whole):\n",
         zxlog::SafeText(directory).c_str());
  // Filled by the readers of both logs and printed once at the end, after the exchanges.
  std::vector<std::string> problems;
  bool found = false;
  LastLines failures(kLastFailures);
  size_t damaged = 0;
  zxlog::ForEachErrorEvent(directory, &found, &problems, [&](const zxlog::ErrorEvent& e) {
    // Damaged stretches are counted apart, so they do not push real failures out of the last five.
    if (e.damaged) {
      ++damaged;
    } else {
      failures.Add(zxlog::FormatTime(e.lines.front().time) + "  " + zxlog::EventSentence(e));
    }
  });
  // `found` has to be judged here, before the trace reader below uses the same variable for its
  // own log.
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
  // Counted anew for the trace log; the number for the error log has been printed by now.
  damaged = 0;
  zxlog::ForEachTraceEvent(directory, &found, &problems, [&](const zxlog::TraceEvent& e) {
    damaged += e.kind == zxlog::TraceEvent::Kind::Damage;
    // Other kinds of event are passed over, so the total shown counts exchanges only. Damage has
    // already been counted in the line above.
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

// Runs the checks in a fixed order, turns the counts into an exit code and shows the logs last. A
// full run gives six verdicts, or seven when --inherit adds the one on the host process.
int RunDoctor(const HostOptions& options, bool strict) {
  Doctor doctor;
  // Holds nothing usable until CheckHostBlock returns true, so every use of it below depends on
  // `haveBlock`.
  ZendarixHostBlock block;
  const bool haveBlock = CheckHostBlock(&doctor, options, &block);
  if (haveBlock) {
    if (options.inherit) CheckHostProcess(&doctor, block);
    CheckPipe(&doctor, block);
    CheckInstallDirectory(&doctor, options.setupPath);
    CheckLogDirectory(&doctor, block);
  } else {
    // Checks that need the block are counted as failed, not left out, so the total stays at six.
    // The install directory, trace switch and library do not depend on it and are still looked at.
    doctor.Fail("pipe: not checked, there is no host block to name it");
    CheckInstallDirectory(&doctor, options.setupPath);
    doctor.Fail("log directory: not checked, there is no host block to name it");
  }
  CheckTraceSwitch(&doctor);
  CheckLibrary(&doctor, options);
  int rc = kExitOk;
  // Failures outrank warnings: 1 failed and 2 warned give kExitDoctor with or without --strict.
  // With no failure, 2 warnings give kExitDoctorWarned under --strict and kExitOk without it.
  if (doctor.failed > 0) {
    printf("doctor: %d of %d checks failed\n", doctor.failed, doctor.checks);
    rc = kExitDoctor;
  } else if (doctor.warned == 0) {
    printf("doctor: all %d checks passed\n", doctor.checks);
  } else if (strict) {
    printf("doctor: %d of %d checks warned, and --strict fails on warnings\n", doctor.warned, doctor.checks);
    rc = kExitDoctorWarned;
  } else {
    printf("doctor: all %d checks passed, %d with a warning (--strict fails on warnings)\n", doctor.checks,
           doctor.warned);
  }
  ShowLogs(haveBlock ? &block : nullptr);
  return rc;
}
