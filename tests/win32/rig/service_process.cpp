#include "rig/service_process.h"

#include <bcrypt.h>
#include <psapi.h>

#include <cstdio>

#include "pipe_server/pipe_server.h"
#include "rig/log_files.h"
#include "service/access.h"
#include "service/engine/download_files.h"
#include "service/engine/win32_engine.h"
#include "wire/frame.h"

namespace e2e {
namespace {

std::string Quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// A folder for the command line: a trailing "\" before the closing quote
// would escape it.
std::string QuotedFolder(const std::string& folder) {
  return Quoted(folder.substr(0, folder.size() - 1));
}

// `name` in the test's scratch folder.
std::string InScratch(const rig::HostEnvironment& env, const char* name) {
  std::string path = env.scratch();
  // back() needs a scratch path that is not empty.
  if (path.back() != '\\') path += '\\';
  return path + name;
}

}  // namespace

std::string WithoutLogStamp(const std::string& line) {
  // "2027-01-04 13:37:35.123 ": digits where the pattern has 9.
  static const char kPattern[] = "9999-99-99 99:99:99.999 ";
  const size_t n = sizeof(kPattern) - 1;
  if (line.size() < n) return line;
  for (size_t i = 0; i < n; ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kPattern[i] == '9' ? !digit : line[i] != kPattern[i]) return line;
  }
  return line.substr(n);
}

std::string DefaultDownloads(const rig::HostEnvironment& env) {
  const std::string folder = InScratch(env, "downloads\\");
  // The result is not looked at: the folder may already be there from an earlier service on the
  // same environment.
  CreateDirectoryA(folder.c_str(), nullptr);
  return folder;
}

namespace {

// The folder's key, made as the service makes it when missing.
std::string FolderKey(const std::string& folder) {
  std::string key;
  if (rig::ReadWholeFile(folder + zxservice::kKeyFile, &key) && key.size() == zxservice::kKeyBytes)
    return key;
  key.assign(zxservice::kKeyBytes, '\0');
  BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&key[0]), zxservice::kKeyBytes,
                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  rig::WriteWholeFile(folder + zxservice::kKeyFile, key);
  return key;
}

}  // namespace

std::string ServiceSidecar(const std::string& folder, const std::string& url,
                           const std::string& validator, uint64_t length) {
  zxservice::Sidecar sidecar{url, validator, length, std::string()};
  zxservice::HmacSha256Hex(FolderKey(folder), zxservice::SidecarSignedText(sidecar), &sidecar.check);
  return zxservice::SidecarText(sidecar);
}

bool LeaveServicePartial(const std::string& folder, const std::string& url,
                         const std::string& bytes, const std::string& validator) {
  const std::string base = folder + zxservice::PartialBase(url, 0);
  return rig::WriteWholeFile(base + zxservice::kPartialSuffix, bytes) &&
         rig::WriteWholeFile(base + zxservice::kSidecarSuffix,
                             ServiceSidecar(folder, url, validator, bytes.size()));
}

int64_t SidecarLength(const std::string& folder, const std::string& url) {
  std::string text;
  zxservice::Sidecar sidecar;
  if (!rig::ReadWholeFile(folder + zxservice::PartialBase(url, 0) + zxservice::kSidecarSuffix,
                          &text) ||
      !zxservice::ParseSidecar(text, &sidecar))
    return -1;
  return static_cast<int64_t>(sidecar.length);
}

ServiceProcess::ServiceProcess(rig::HostEnvironment& env, const std::vector<std::string>& options,
                               bool fromHostBlock, const std::string& downloads,
                               const std::string& program)
    : env_(env),
      content_(InScratch(env, "content\\")),
      downloads_(downloads.empty() ? DefaultDownloads(env) : downloads),
      log_(InScratch(env, "service.log")) {
  CreateDirectoryA(content_.c_str(), nullptr);
  if (!downloads.empty()) CreateDirectoryA(downloads_.c_str(), nullptr);  // DefaultDownloads made its own
  char pipeId[16];
  snprintf(pipeId, sizeof(pipeId), "%08X", static_cast<unsigned>(env.block().pipeId));
  const std::string pipeOptions = fromHostBlock ? std::string(" --from-host-block")
                                                : std::string(" --pipe-id ") + pipeId +
                                                      " --suffix " + Quoted(env.block().pipeSuffix);
  // A test may name a content folder of its own (one that is missing, say).
  bool contentGiven = false;
  for (const std::string& o : options) contentGiven = contentGiven || o.compare(0, 9, "--content") == 0;
  std::string command = Quoted(rig::BuildDirectory() + "\\" + program) + pipeOptions +
                        (contentGiven ? std::string() : " --content " + QuotedFolder(content_)) +
                        " --downloads " + QuotedFolder(downloads_) + " --quiet --log " + Quoted(log_);
  // Retries back off from 10 ms, not 1 s, unless a test asks otherwise: a
  // download that fails through its retries ends within half a second.
  bool delayGiven = false;
  for (const std::string& o : options) {
    command += " " + o;
    delayGiven = delayGiven || o.find("--retry-delay") != std::string::npos;
  }
  if (!delayGiven) command += " --retry-delay 10";
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  // Inherited handles keep their values, so VELDAWEB_SHARE names the mapping in the child too.
  if (fromHostBlock) SetHandleInformation(env.mapping(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  const BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, fromHostBlock, 0,
                                      nullptr, nullptr, &si, &process_);
  if (fromHostBlock) SetHandleInformation(env.mapping(), HANDLE_FLAG_INHERIT, 0);
  if (!started) return;
  // Up when its pipe exists (busy or not); a service that ended is not.
  const std::string pipe = env.pipeName();
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < kBoundMs) {
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0) return;
    if (WaitNamedPipeA(pipe.c_str(), 10) || GetLastError() != ERROR_FILE_NOT_FOUND) {
      started_ = true;
      return;
    }
    Sleep(20);
  }
}

ServiceProcess::~ServiceProcess() {
  // Has to come before the handles are closed, since it waits and reads the exit code through
  // them.
  Stop();
  if (process_.hProcess != nullptr) {
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
}

DWORD ServiceProcess::Stop() {
  if (process_.hProcess == nullptr) return STILL_ACTIVE;
  if (!stopped_) {
    stopped_ = true;
    const std::string name =
        zxservice::StopEventName(zxpipe::OwnUser(), env_.block().pipeId, env_.block().pipeSuffix);
    HANDLE stop = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (stop != nullptr) {
      SetEvent(stop);
      CloseHandle(stop);
    }
    if (WaitForSingleObject(process_.hProcess, kBoundMs) != WAIT_OBJECT_0) {
      TerminateProcess(process_.hProcess, STILL_ACTIVE);
      WaitForSingleObject(process_.hProcess, kBoundMs);
    }
  }
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(process_.hProcess, &code);
  return code;
}

void ServiceProcess::Kill() {
  if (process_.hProcess == nullptr || stopped_) return;
  // Keeps the destructor's Stop from signalling and waiting again.
  stopped_ = true;
  TerminateProcess(process_.hProcess, 9);
  WaitForSingleObject(process_.hProcess, kBoundMs);
}

DWORD ServiceProcess::AwaitExit() {
  if (process_.hProcess == nullptr) return STILL_ACTIVE;
  stopped_ = true;
  DWORD code = STILL_ACTIVE;
  if (WaitForSingleObject(process_.hProcess, kBoundMs) == WAIT_OBJECT_0)
    GetExitCodeProcess(process_.hProcess, &code);
  return code;
}

bool ServiceProcess::Running() const {
  // Asks the handle rather than the exit code: a process that ended with STILL_ACTIVE (259) as its
  // code would otherwise seem to run.
  return process_.hProcess != nullptr && WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT;
}

size_t ServiceProcess::MemoryBytes() const {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (process_.hProcess == nullptr ||
      !GetProcessMemoryInfo(process_.hProcess, &counters, sizeof(counters)))
    return 0;
  return counters.PagefileUsage;
}

// The elapsed time is checked only after an open that found the pipe busy, and each wait may take
// the full bound. A client that loses the race after 19 s can wait 20 s more, so a call may last
// nearly twice kBoundMs. A pipe that does not exist fails without a wait.
HANDLE OpenPipe(const std::string& pipe) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (!WaitNamedPipeA(pipe.c_str(), kBoundMs)) return INVALID_HANDLE_VALUE;
    HANDLE h = CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    // Another client can take the free instance between the wait and the open.
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY ||
        GetTickCount() - start > kBoundMs)
      return h;
  }
}

bool RawExchange(const std::string& pipe, int32_t function, uint32_t announced,
                 const std::vector<uint8_t>& body, std::vector<uint8_t>* reply) {
  HANDLE h = OpenPipe(pipe);
  if (h == INVALID_HANDLE_VALUE) return false;
  uint8_t header[kFrameHeaderSize];
  // The announced length is independent of body.size(), so a test can send a header that promises
  // more or less than follows.
  EncodeFrameHeader(FrameHeader{function, announced}, header);
  std::vector<uint8_t> frame(header, header + kFrameHeaderSize);
  frame.insert(frame.end(), body.begin(), body.end());
  DWORD moved = 0;
  bool ok = WriteFile(h, frame.data(), static_cast<DWORD>(frame.size()), &moved, nullptr) &&
            ReadFile(h, header, kFrameHeaderSize, &moved, nullptr) && moved == kFrameHeaderSize;
  if (ok) {
    // Sized from the reply's own header. If the exchange fails before this, *reply is left as it
    // was; if it fails later, it has the full size but is only partly filled.
    reply->resize(DecodeFrameHeader(header).length);
    DWORD got = 0;
    // The body may come in pieces: 10 bytes arriving as 6 and 4 take two rounds. A read of zero
    // bytes counts as failure, or the loop would not end.
    while (ok && got < reply->size()) {
      ok = ReadFile(h, reply->data() + got, static_cast<DWORD>(reply->size()) - got, &moved,
                    nullptr) &&
           moved != 0;
      got += moved;
    }
  }
  CloseHandle(h);
  return ok;
}

std::vector<std::string> ServiceProcess::LogLines() const {
  std::string bytes;
  std::vector<std::string> lines;
  if (!rig::ReadWholeFile(log_, &bytes)) return lines;
  size_t at = 0;
  for (size_t nl; (nl = bytes.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = bytes.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(WithoutLogStamp(line));
  }
  return lines;
}

bool ServiceProcess::Logged(const std::string& text) const {
  for (const std::string& line : LogLines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

bool ServiceProcess::AwaitLogged(const std::string& text) const {
  const DWORD start = GetTickCount();
  // Looks at the log before the clock, so the text is searched for at least once.
  while (!Logged(text)) {
    if (GetTickCount() - start > kBoundMs) return false;
    Sleep(20);
  }
  return true;
}

DWORD RunTool(const std::string& program, const std::string& arguments) {
  std::string command = Quoted(rig::BuildDirectory() + "\\" + program) + " " + arguments;
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return 0x10000;
  // Stays in place when the program outlasts the bound; 0x10000 above means it did not start.
  DWORD code = 0x10001;
  if (WaitForSingleObject(pi.hProcess, kBoundMs) == WAIT_OBJECT_0) {
    GetExitCodeProcess(pi.hProcess, &code);
  } else {
    TerminateProcess(pi.hProcess, 0x10001);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

Fetched Fetch(PFN_Tx_URLGetDataFile fn, const rig::Exports& lib, const char* name) {
  // A start value that is neither null nor an image shows what the call did to the pointer. Still
  // 1 means untouched: null is false, bytes stays empty and nothing is released.
  void* image = reinterpret_cast<void*>(1);
  DWORD size = 0xDEADBEEF;
  Fetched f{fn(name, &image, &size), false, std::string()};
  f.null = image == nullptr;
  if (image != nullptr && image != reinterpret_cast<void*>(1)) {
    // Copied before deleteImage, as the image is not to be read after its release.
    f.bytes.assign(static_cast<const char*>(image), size);
    lib.deleteImage(image);
  }
  return f;
}

std::vector<uint8_t> Le32(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (const uint32_t v : values) {
    // Lowest byte first: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

DWORD StartDownload(const rig::Exports& lib, HWND window, const std::string& url) {
  DWORD number = 0;
  if (lib.start(window, kCompletionMessage, url.c_str(), &number, 0) != 1) return 0;
  return number;
}

std::string DownloadFileName(const rig::Exports& lib, DWORD number) {
  char buffer[MAX_PATH] = "";
  // The result is built as a std::string before the local buffer goes.
  return lib.fileName(number, buffer, sizeof(buffer)) == 1 ? buffer : "";
}

}  // namespace e2e
