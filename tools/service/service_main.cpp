// zx_service.exe: the reference download service (see tools/service/README.md).
//   zx_service.exe [--config FILE] [--pipe-id HEX] [--suffix NAME] [--from-host-block]
//                  [--content DIR] [--downloads DIR] [--url-path URL] [--quiet]
//                  [--log FILE] [--log-size SIZE] [--log-files N]
//                  [--memory-budget MIB] [--stall-timeout S] [--max-fetches N]
//                  [--max-downloads N] [--max-queued N] [--retries N] [--retry-time S]
//                  [--retry-delay MS]
//                  [--keep-partial HOURS] [--proxy URL] [--proxy-password PROTECTED]
//                  [--no-proxy LIST] [--ca-file FILE]
//                  [fault options]
//   zx_service.exe stop [--pipe-id HEX] [--suffix NAME] [--name NAME]
//   zx_service.exe install [--name NAME] [--start auto|demand] [--account ACCOUNT] [options]
//   zx_service.exe uninstall|start [--name NAME]
//   zx_service.exe status [--name NAME] [--pipe-id HEX] [--suffix NAME] [--json] [--watch]
//   zx_service.exe config [options]
//   zx_service.exe protect-password   (a password on standard input, its config line printed)
//   zx_service.exe service --name NAME [options]   (as the service control manager starts it)
// The program itself: its options (options.h), its console and --log lines,
// the start of its rooms (the HTTP client, the download engine, the function
// handlers on the pipe), the stop event and Ctrl+C, the stop; in service
// mode the same start and stop reported to the service control manager
// (service_control.h), and the verbs that control a registered service.
#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

#include "pipe_server/pipe_server.h"
#include "service/access.h"
#include "service/conventions.h"
#include "service/engine/win32_engine.h"
#include "service/http/http_client.h"
#include "service/http/proxy_config_win32.h"
#include "service/options.h"
#include "service/pipe/function_handlers.h"
#include "service/pipe/pipe_handler.h"
#include "service/proxy_password.h"
#include "service/rotating_log.h"
#include "service/console_board.h"
#include "service/service_control.h"
#include "service/status_channel.h"
#include "service/status_client.h"
#include "service/status_report.h"
#include "service/token_reader.h"
#include "zxlog/safe_text.h"
#include "transport/host_block_map.h"
#include "win32/guards.h"
#include "wire/host_block.h"

namespace zxservice {
namespace {

// How long install's, start's, stop's and uninstall's waits for the
// control manager last.
constexpr uint32_t kControlWaitMs = 30000;

// Where every part's lines go: the console (unless --quiet; none in
// service mode, which has no console) and the --log file (rotating_log.h),
// time-stamped.
class ProgramLog {
 public:
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  void SetNoConsole() { console_ = false; }
  // False, with why, when the log cannot be written.
  bool OpenFile(const ServiceOptions& o, std::string* problem) {
    RotatingLogOptions options;
    options.path = o.logFile;
    options.fileBytes = o.logFileBytes;
    options.files = o.logFiles;
    files_ = NewWin32LogFiles();
    const bool console = console_;
    file_ = std::make_unique<RotatingLog>(options, files_.get(), LocalLogStamp,
                                          [console](const std::string& told) {
                                            if (console) fprintf(stderr, "zx_service: %s\n", told.c_str());
                                          });
    std::lock_guard<std::mutex> hold(lock_);
    open_ = file_->Begin(problem);
    return open_;
  }
  // A download thread left behind may still write: its lines then go only
  // to the console.
  void CloseFile() {
    std::lock_guard<std::mutex> hold(lock_);
    if (open_) file_->End();
    open_ = false;
  }
  void Line(const char* line) { Write(!quiet_, stdout, line); }
  // A line for the console even with --quiet.
  void Announce(const char* line) { Write(true, stdout, line); }
  // A reason the service does not start: on standard error after
  // "zx_service: ", and in the --log file.
  void Error(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    if (console_) {
      fprintf(stderr, "zx_service: %s\n", line.c_str());
      fflush(stderr);
    }
    if (open_) file_->Write(line);
  }
  LogSink Sink() {
    return [this](const char* line) { Line(line); };
  }

 private:
  void Write(bool toConsole, FILE* stream, const char* line) {
    std::lock_guard<std::mutex> hold(lock_);
    if (toConsole && console_) {
      fprintf(stream, "%s\n", line);
      fflush(stream);
    }
    if (open_) file_->Write(line);
  }

  std::mutex lock_;
  bool quiet_ = false;
  bool console_ = true;
  bool open_ = false;
  std::unique_ptr<LogFiles> files_;
  std::unique_ptr<RotatingLog> file_;
};

// The holder record's size: a process id and an image path.
constexpr DWORD kHolderSize = MAX_PATH + 64;

// Never destroyed, as the parts below: a download or fetch thread still
// winding down when the service exits (a stop waits for them only a few
// seconds) may use them to the end.
ProgramLog& g_log = *new ProgramLog;
// Set by Ctrl+C, by `zx_service.exe stop` and by the control manager's stop.
HANDLE g_stop = nullptr;

// Windows calls this on a thread of its own, so it only sets the event and leaves the shutdown to
// Serve. For Ctrl+C, returning TRUE keeps the default handler, which would end the process at
// once, from running.
BOOL WINAPI OnConsoleControl(DWORD) {
  if (g_stop != nullptr) SetEvent(g_stop);
  return TRUE;
}

bool AbsolutePath(const std::string& path, std::string* absolute) {
  char full[MAX_PATH];
  const DWORD n = GetFullPathNameA(path.c_str(), sizeof(full), full, nullptr);
  if (n == 0 || n >= sizeof(full)) return false;
  absolute->assign(full, n);
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* text, std::string* why) {
  const ScopedHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file.valid() || !GetFileSizeEx(file.get(), &size) || size.QuadPart > (1 << 20)) {
    const DWORD error = file.valid() ? ERROR_FILE_TOO_LARGE : GetLastError();
    *why = error == ERROR_FILE_NOT_FOUND     ? "no such file (error 2)"
           : error == ERROR_PATH_NOT_FOUND   ? "no such folder (error 3)"
           : error == ERROR_ACCESS_DENIED    ? "access denied (error 5)"
           : error == ERROR_FILE_TOO_LARGE   ? "larger than 1 MiB"
                                             : "error " + std::to_string(error);
    return false;
  }
  text->assign(static_cast<size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  if (!text->empty() &&
      (!ReadFile(file.get(), &(*text)[0], static_cast<DWORD>(text->size()), &read, nullptr) ||
       read != text->size())) {
    *why = "error " + std::to_string(GetLastError());
    return false;
  }
  return true;
}

// A descriptor read from SDDL, with the attributes that carry it.
class Security {
 public:
  explicit Security(const std::string& sddl) {
    if (!sddl.empty())
      ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                           descriptor_.Receive(), nullptr);
    attributes_.lpSecurityDescriptor = descriptor_.get();
  }
  bool valid() const { return descriptor_.get() != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  ScopedLocalBlock<void> descriptor_;
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// --allow's names and SIDs as SID strings; false (with why) when one names
// no account.
bool ResolveAllowed(const std::vector<std::string>& given, std::vector<std::string>* sids,
                    std::string* why) {
  for (const std::string& name : given) {
    uint8_t sid[SECURITY_MAX_SID_SIZE];
    PSID converted = nullptr;
    bool found = false;
    if (name.compare(0, 2, "S-") == 0 || name.compare(0, 2, "s-") == 0) {
      found = ConvertStringSidToSidA(name.c_str(), &converted) != 0;
    } else {
      DWORD sidSize = sizeof(sid);
      char domain[256];
      DWORD domainSize = sizeof(domain);
      SID_NAME_USE use;
      found = LookupAccountNameA(nullptr, name.c_str(), sid, &sidSize, domain, &domainSize, &use) != 0;
    }
    ScopedLocalBlock<char> text;
    if (found) found = ConvertSidToStringSidA(converted != nullptr ? converted : sid, text.Receive()) != 0;
    if (converted != nullptr) LocalFree(converted);
    if (!found) {
      *why = "--allow " + name + ": no such user, group or SID (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    sids->push_back(text.get());
  }
  return true;
}

// The process and image the holder record of a running service names.
bool ReadHolder(const std::string& holderName, std::string* who) {
  const ScopedHandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, holderName.c_str()));
  if (!mapping.valid()) return false;
  const char* view = static_cast<const char*>(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
  if (view == nullptr) return false;
  *who = std::string(view, strnlen(view, kHolderSize - 1));
  UnmapViewOfFile(view);
  return !who->empty();
}

// "process 308 (Z:\...\zx_service.exe)" of a process id.
std::string ProcessText(DWORD pid) {
  char image[MAX_PATH] = "";
  DWORD length = sizeof(image);
  const ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid() || !QueryFullProcessImageNameA(process.get(), 0, image, &length))
    snprintf(image, sizeof(image), "image unknown: error %lu", GetLastError());
  return "process " + std::to_string(pid) + " (" + image + ")";
}

// Which process serves `pipeName`: as the system says (a client's open with
// identification only; nothing is sent), else as the holder record of a
// service of this user says (Wine names no server process), else unknown.
std::string WhoServes(const std::string& pipeName, const std::string& holderName) {
  WaitNamedPipeA(pipeName.c_str(), 2000);
  const ScopedHandle pipe(CreateFileA(pipeName.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  ULONG pid = 0;
  if (pipe.valid() && GetNamedPipeServerProcessId(pipe.get(), &pid) && pid != 0)
    return ProcessText(pid);
  std::string who;
  if (ReadHolder(holderName, &who)) return who;
  return "a process the system does not name";
}

// True when a server already has instances of `pipeName`.
bool PipeExists(const std::string& pipeName) {
  return WaitNamedPipeA(pipeName.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
}

ServiceExit AlreadyServed(const std::string& pipeName, const std::string& holderName) {
  return ServiceExit{1, pipeName + " is served already, by " + WhoServes(pipeName, holderName) +
                            " (a service of this user stops with: zx_service.exe stop)"};
}

// A service started by hand to stop: through its stop event.
int StopByEvent(uint32_t pipeId, const std::string& suffix) {
  const std::string user = zxpipe::OwnUser();
  const std::string eventName = StopEventName(user, pipeId, suffix);
  const std::string mutexName = RunningMutexName(user, pipeId, suffix);
  const ScopedHandle running(OpenMutexA(SYNCHRONIZE, FALSE, mutexName.c_str()));
  ScopedHandle stop(OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName.c_str()));
  if (!running.valid() || !stop.valid()) {
    fprintf(stderr, "zx_service: no service runs on %s\n", PipeName(pipeId, suffix).c_str());
    return 1;
  }
  SetEvent(stop.get());
  stop.Reset(nullptr);
  // The service holds the mutex until it has stopped.
  const DWORD waited = WaitForSingleObject(running.get(), 30000);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    fprintf(stderr, "zx_service: the service on %s did not stop within 30 s\n",
            PipeName(pipeId, suffix).c_str());
    return 1;
  }
  printf("stopped the service on %s\n", PipeName(pipeId, suffix).c_str());
  return 0;
}

bool StopEventExists(uint32_t pipeId, const std::string& suffix) {
  const std::string eventName = StopEventName(zxpipe::OwnUser(), pipeId, suffix);
  const ScopedHandle stop(OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName.c_str()));
  return stop.valid();
}

// The parts of a running service, started in order and stopped in reverse.
struct Service {
  uint64_t startedMs = GetTickCount64();
  MemoryBudget budget;
  HttpClient http;
  Win32Engine* downloads = nullptr;
  FunctionHandlers* functions = nullptr;
  ServicePipe* pipe = nullptr;
  StatusChannel* status = nullptr;
};

// The ended downloads the status channel lists, the newest.
constexpr size_t kStatusEndedMax = 1000;

// What the status channel answers a caller of `user`.
StatusSnapshot StatusNow(Service& service, const std::string& user) {
  StatusSnapshot snapshot;
  ServiceFigures& f = snapshot.figures;
  DownloadEngine& engine = service.downloads->engine();
  const EngineFigures e = engine.Figures();
  f.uptimeMs = GetTickCount64() - service.startedMs;
  f.processId = GetCurrentProcessId();
  f.bytesWritten = e.bytesWritten;
  f.connectionsOpen = service.pipe->connectionsOpen();
  f.connections = service.pipe->connections();
  f.running = static_cast<uint32_t>(e.running);
  f.queued = static_cast<uint32_t>(e.queued);
  f.maxDownloads = e.maxDownloads;
  f.maxQueued = e.maxQueued;
  f.budgetUsed = service.budget.held();
  f.budgetLimit = service.budget.limit();
  DownloadOwner caller;
  caller.user = user;
  for (const DownloadProgress& p : engine.Progress(caller, kStatusEndedMax))
    snapshot.downloads.push_back(StatusOf(p));
  return snapshot;
}

// The console's stand-in for the control manager: nobody to report to.
class NoProgress : public ServiceProgress {
 public:
  void Starting(uint32_t) override {}
  void Running() override {}
  void Stopping(uint32_t) override {}
};

// The steps' time: each is a checkpoint with its wait hint.
constexpr uint32_t kStepHintMs = 10000;
// A stop waits up to 5 s for download threads, then for the replies on their way.
constexpr uint32_t kStopStepHintMs = 10000;

// The security of the pipe and of what the service makes, for its own
// user `own`; false (the reason said) when a descriptor cannot be made.
struct ServiceSecurity {
  PipeSecurity pipe;
  std::string objects, folder, file;
};

bool MakeSecurity(const ServiceOptions& o, const std::string& own, ServiceSecurity* security,
                  std::string* why) {
  std::vector<std::string> allowed;
  if (!ResolveAllowed(o.allow, &allowed, why)) return false;
  security->pipe.descriptor = PipeDescriptor(own, allowed);
  security->pipe.admission = AdmissionOf(allowed);
  security->pipe.maxConnections = o.maxConnections;
  security->pipe.requestTimeoutMs = o.requestTimeoutMs;
  security->pipe.readToken = ServiceTokenReader();
  security->objects = OwnObjectDescriptor(own);
  security->folder = OwnFolderDescriptor(own);
  security->file = OwnFileDescriptor(own);
  if (security->pipe.descriptor.empty() || !Security(security->pipe.descriptor).valid() ||
      !Security(security->objects).valid()) {
    *why = "cannot make the pipe's security descriptor for user " + own;
    return false;
  }
  return true;
}

// The holder record: which process serves the pipe, for a second service to say.
HANDLE PublishHolder(const std::string& name, Security& security) {
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, security.attributes(), PAGE_READWRITE,
                                      0, kHolderSize, name.c_str());
  if (mapping == nullptr) return nullptr;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mapping);
    return nullptr;
  }
  char* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  if (view != nullptr) {
    snprintf(view, kHolderSize, "%s", ProcessText(GetCurrentProcessId()).c_str());
    UnmapViewOfFile(view);
  }
  return mapping;
}

// The proxies: --proxy for both schemes, else the user's system settings
// (*fromSystem, *autoConfig: it has an automatic configuration script);
// --no-proxy's hosts go around either.
ProxyConfig Proxies(const ServiceOptions& o, bool* fromSystem, bool* autoConfig) {
  ProxyConfig config;
  *fromSystem = !o.proxyGiven;
  *autoConfig = false;
  if (o.proxyGiven) {
    config.http = config.https = ProxyWithPassword(o, getenv("ZX_PROXY_PASSWORD"));
  } else {
    config = ReadSystemProxyConfig(autoConfig);
  }
  config.bypass.Add(ProxyBypass::Parse(o.noProxy));
  return config;
}

// The proxies on the console: never a password.
void SayProxies(const ServiceOptions& o, const ProxyConfig& config, bool fromSystem, bool autoConfig) {
  if (autoConfig) {
    LogTo(g_log.Sink(), "the user's automatic proxy configuration script (AutoConfigURL) is not run: only "
                        "a proxy set by name counts");
  }
  if (!config.http.set() && !config.https.set()) return;
  const std::string http = config.http.set() ? ProxyDisplay(config.http) : "none";
  const std::string https = config.https.set() ? ProxyDisplay(config.https) : "none";
  LogTo(g_log.Sink(), "proxy %s for http://, %s for https:// (%s)%s%s", http.c_str(), https.c_str(),
        fromSystem ? "the user's system settings" : "--proxy", o.noProxy.empty() ? "" : ", not for ",
        o.noProxy.c_str());
}

// Serves until the stop event is set; how it ended (the reason of a
// failure without "zx_service: ", as the console prints it after that).
ServiceExit Serve(ServiceOptions& o, const std::string& pipeName, Service& service,
                  ServiceProgress& progress, bool asService) {
  const std::string own = zxpipe::OwnUser();
  ServiceSecurity security;
  if (own.empty())
    return ServiceExit{2, "cannot read this process's user (error " + std::to_string(GetLastError()) + ")"};
  std::string why;
  if (!MakeSecurity(o, own, &security, &why)) return ServiceExit{2, why};
  Security objects(security.objects);
  const std::string eventName = StopEventName(own, o.pipeId, o.suffix);
  const std::string mutexName = RunningMutexName(own, o.pipeId, o.suffix);
  const std::string holderName = HolderName(own, o.pipeId, o.suffix);
  ScopedHandle running(CreateMutexA(objects.attributes(), TRUE, mutexName.c_str()));
  if (running.valid() && GetLastError() == ERROR_ALREADY_EXISTS) return AlreadyServed(pipeName, holderName);
  if (!running.valid()) {
    return ServiceExit{1, "cannot create the running mutex " + mutexName + " (error " +
                              std::to_string(GetLastError()) + "): another user's object may hold the name"};
  }
  // Another program on the name (Wine lets a second server make instances of a name in use).
  if (PipeExists(pipeName)) return AlreadyServed(pipeName, holderName);
  ScopedHandle stop(CreateEventA(objects.attributes(), TRUE, FALSE, eventName.c_str()));
  if (!stop.valid() || GetLastError() == ERROR_ALREADY_EXISTS) {
    return ServiceExit{1, "cannot create the stop event " + eventName + " (error " +
                              std::to_string(GetLastError()) + ")" +
                              (stop.valid() ? ": another process made it first" : "")};
  }
  const ScopedHandle holder(PublishHolder(holderName, objects));
  g_stop = stop.get();
  progress.Starting(kStepHintMs);
  Security folder(security.folder);
  CreateDirectoryA(o.engine.folder.c_str(), folder.attributes());
  bool fromSystem = false, autoConfig = false;
  const ProxyConfig proxies = Proxies(o, &fromSystem, &autoConfig);
  service.http.Start(proxies);
  service.budget.SetLimit(o.budgetBytes);
  o.functions.budget = o.engine.budget = &service.budget;
  service.downloads = new Win32Engine(o.engine, security.file, service.http.Getter(), g_log.Sink(),
                                      [own](const std::string& user) { return UserFolderDescriptor(own, user); });
  service.downloads->engine().LoadNumbers();
  progress.Starting(kStepHintMs);
  service.functions = new FunctionHandlers(o.functions, service.downloads->engine(),
                                           service.http.Getter(), g_log.Sink());
  service.pipe = new ServicePipe(o.faults, service.budget, *service.functions, g_log.Sink());
  if (!service.pipe->Start(pipeName, security.pipe)) {
    const DWORD error = GetLastError();
    g_stop = nullptr;
    if (PipeExists(pipeName)) return AlreadyServed(pipeName, holderName);
    return ServiceExit{1, "cannot serve " + pipeName + " (error " + std::to_string(error) + ")"};
  }
  service.status = new StatusChannel([&service](const std::string& user) { return StatusNow(service, user); },
                                     g_log.Sink());
  const std::string statusPipe = StatusPipeName(o.pipeId, o.suffix);
  if (!service.status->Start(statusPipe, security.pipe)) {
    LogTo(g_log.Sink(), "status channel: cannot serve %s (error %lu): zx_service.exe status cannot see this service",
          statusPipe.c_str(), GetLastError());
  }
  if (!asService) SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  // The first line, --quiet or not: whoever started the service learns the
  // pipe and the process to stop.
  LogTo([](const char* line) { g_log.Announce(line); }, "listening on %s (process %lu)",
        pipeName.c_str(), GetCurrentProcessId());
  LogTo(g_log.Sink(), "content %s, downloads %s%s%s", o.functions.content.c_str(),
        o.engine.folder.c_str(), o.functions.urlPath.empty() ? "" : ", URL path ",
        o.functions.urlPath.c_str());
  const DWORD content = GetFileAttributesA(o.functions.content.c_str());
  if (content == INVALID_FILE_ATTRIBUTES || (content & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    LogTo([](const char* line) { g_log.Announce(line); },
          "warning: the content folder %s does not exist: functions 2 and 3 find no file there "
          "(only under the URL path, over HTTP)",
          o.functions.content.c_str());
  }
  SayProxies(o, proxies, fromSystem, autoConfig);
  progress.Running();
  service.downloads->StartUpkeep();
  WaitForSingleObject(stop.get(), INFINITE);
  progress.Stopping(kStopStepHintMs);
  service.status->Stop();
  LogTo(g_log.Sink(), "stopping: cancelling the running downloads");
  service.downloads->Stop();
  progress.Stopping(kStopStepHintMs);
  service.pipe->Stop();
  LogTo(g_log.Sink(), "stopped");
  g_log.CloseFile();
  // The stop event goes before the mutex: a service started next makes an event of its own.
  g_stop = nullptr;
  stop.Reset(nullptr);
  ReleaseMutex(running.get());
  return ServiceExit{};
}

// --from-host-block: the pipe id and suffix of the block VELDAWEB_SHARE names.
bool TakeHostBlock(ServiceOptions* o) {
  ZendarixHostBlock block{};
  if (ReadHostBlock(ZENDARIX_HOST_BLOCK_VARIABLE, &block, sizeof(block)) != 0) return false;
  block.pipeSuffix[sizeof(block.pipeSuffix) - 1] = '\0';
  o->pipeId = block.pipeId;
  o->suffix = block.pipeSuffix;
  return true;
}

// From the log to the stop: the whole run of a service, in the console or
// under the control manager.
ServiceExit Run(ServiceOptions& o, ServiceProgress& progress, bool asService) {
  g_log.SetQuiet(o.quiet);
  std::string why;
  if (!o.logFile.empty() && !g_log.OpenFile(o, &why)) {
    // The console has said it before ("cannot write the log file FILE"); a
    // service has no console, so its control manager gets the reason.
    return ServiceExit{2, asService ? why : "cannot write the log file " + o.logFile};
  }
  progress.Starting(kStepHintMs);
  Service& service = *new Service;
  if (!service.http.TrustCaFile(o.caFile, &why)) return ServiceExit{2, "--ca-file: " + why};
  if (o.fromHostBlock && !TakeHostBlock(&o)) {
    return ServiceExit{2, std::string("--from-host-block: ") + ZENDARIX_HOST_BLOCK_VARIABLE +
                              " does not name a readable host block"};
  }
  const std::string pipeName = PipeName(o.pipeId, o.suffix);
  if (pipeName.empty()) {
    return ServiceExit{2, "the suffix \"" + o.suffix +
                              "\" must be a plain name (no \\ or /, not . or .., under 64 bytes)"};
  }
  return Serve(o, pipeName, service, progress, asService);
}

// A verb's outcome: the first line on standard output when it succeeded,
// standard error when it did not; the notes on standard error.
int Report(const ControlOutcome& outcome) {
  if (outcome.exit == kControlOk) {
    printf("%s\n", outcome.text.c_str());
  } else {
    fprintf(stderr, "zx_service: %s\n", outcome.text.c_str());
  }
  for (const std::string& note : outcome.notes) fprintf(stderr, "zx_service: note: %s\n", note.c_str());
  return outcome.exit;
}

std::string ProgramPath() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
  return n == 0 || n >= sizeof(path) ? std::string("zx_service.exe") : std::string(path, n);
}

int Install(const Command& command) {
  ServiceRegistration registration;
  registration.name = command.control.name;
  registration.autoStart = command.control.autoStart;
  registration.account = command.control.account;
  registration.program = ProgramPath();
  registration.arguments = command.control.arguments;
  return Report(InstallService(registration));
}

int Stop(const Command& command) {
  const ServiceOptions& o = command.serve;
  const bool eventFound = !command.control.nameGiven && StopEventExists(o.pipeId, o.suffix);
  ServiceState state;
  ControlOutcome failure;
  if (!eventFound && !QueryInstalled(command.control.name, &state, &failure) &&
      command.control.nameGiven) {
    return Report(failure);
  }
  switch (ChooseStopRoute(command.control.nameGiven, eventFound, state)) {
    case StopRoute::kStopEvent:
      return StopByEvent(o.pipeId, o.suffix);
    case StopRoute::kControlManager:
      return Report(StopInstalled(command.control.name, kControlWaitMs));
    case StopRoute::kNotInstalled:
      fprintf(stderr, "zx_service: service %s: no service of that name is registered\n",
              command.control.name.c_str());
      return kControlNotInstalled;
    case StopRoute::kNothingRuns:
    default:
      if (command.control.nameGiven) {
        fprintf(stderr, "zx_service: service %s is not running\n", command.control.name.c_str());
      } else {
        fprintf(stderr, "zx_service: no service runs on %s\n", PipeName(o.pipeId, o.suffix).c_str());
      }
      return kControlNotRunning;
  }
}

// Set by Ctrl+C while `status --watch` runs.
HANDLE g_watchEnd = nullptr;

BOOL WINAPI OnWatchControl(DWORD) {
  if (g_watchEnd != nullptr) SetEvent(g_watchEnd);
  return TRUE;
}

int Status(const Command& command) {
  StatusView view;
  view.name = command.control.name;
  view.nameGiven = command.control.nameGiven;
  view.pipe = PipeName(command.serve.pipeId, command.serve.suffix);
  const std::string channel = StatusPipeName(command.serve.pipeId, command.serve.suffix);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const ConsoleOutput output = command.control.json ? ConsoleOutput::kPlain : ConsoleOutputOf(out);
  ConsoleBoard board(output);
  if (command.control.watch) {
    g_watchEnd = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnWatchControl, TRUE);
  }
  int exit = kControlOk;
  for (;;) {
    ControlOutcome failure;
    if (!QueryInstalled(view.name, &view.scm, &failure)) return Report(failure);
    std::string problem;
    view.snapshot = StatusSnapshot{};
    const StatusAsked asked = AskStatus(channel, 2000, &view.snapshot, &problem);
    view.answered = asked == StatusAsked::kAnswered;
    if (asked == StatusAsked::kFailed) fprintf(stderr, "zx_service: %s\n", problem.c_str());
    exit = StatusExit(view.nameGiven, view.scm, view.answered);
    if (command.control.json) {
      printf("%s\n", zxlog::SafeJson(StatusJson(view)).c_str());
    } else if (output == ConsoleOutput::kConsole && command.control.watch) {
      // As many lines as the console shows, the frame redrawn in place.
      const size_t height = ConsoleHeight(out);
      const size_t room = height > 8 ? height - 8 : 1;
      WriteFrame(out, board.Draw(StatusLines(view, room), ConsoleWidth(out)));
    } else {
      const std::vector<std::string> lines = StatusLines(view, command.control.watch ? 100 : 1000);
      if (command.control.watch) {
        fputs(WatchFrame(lines).c_str(), stdout);
      } else {
        for (const std::string& line : lines) printf("%s\n", line.c_str());
      }
    }
    fflush(stdout);
    if (!command.control.watch || WaitForSingleObject(g_watchEnd, 1000) == WAIT_OBJECT_0) break;
  }
  return exit;
}

// The program as the control manager starts it. A command line it cannot
// use still reaches the control manager, as a start that failed, with the
// reason in the log.
int RunService(Command& command, const std::string& mistakes) {
  g_log.SetNoConsole();
  ServiceOptions& o = command.serve;
  ServiceBody body;
  body.run = [&](ServiceProgress& progress) -> ServiceExit {
    if (command.kind == Command::Kind::Exit) {
      std::string why;
      if (!o.logFile.empty()) g_log.OpenFile(o, &why);
      std::string reason = mistakes.substr(0, mistakes.find('\n'));
      if (reason.compare(0, 12, "zx_service: ") == 0) reason.erase(0, 12);
      return ServiceExit{static_cast<uint32_t>(command.exitCode), reason};
    }
    return Run(o, progress, true);
  };
  body.stop = [] {
    if (g_stop != nullptr) SetEvent(g_stop);
  };
  body.log = [](const std::string& line) { g_log.Line(line.c_str()); };
  const int code = RunAsService(command.control.name, body);
  if (code == kNotStartedAsService) {
    fputs(mistakes.c_str(), stderr);
    fprintf(stderr,
            "zx_service: `service` is how the service control manager starts the service "
            "(zx_service.exe install registers it); started by hand, run zx_service.exe without "
            "`service`\n");
  }
  return code;
}

int Main(int argc, char** argv) {
  CommandLinePorts ports;
  ports.absolute = AbsolutePath;
  ports.readFile = ReadWholeFile;
  ports.unprotect = UnprotectPassword;
  std::ostringstream mistakes;
  const bool asService = argc > 1 && strcmp(argv[1], "service") == 0;
  Command command = ReadCommandLine(argc, argv, ports, std::cout, asService ? mistakes : std::cerr);
  // `service --help` is help, as for every verb.
  const bool help = command.kind == Command::Kind::Exit && command.exitCode == 0;
  if (asService && !help &&
      (command.kind == Command::Kind::Exit || command.kind == Command::Kind::RunService))
    return RunService(command, mistakes.str());
  switch (command.kind) {
    case Command::Kind::Exit:
      return command.exitCode;
    case Command::Kind::Stop:
      return Stop(command);
    case Command::Kind::Install:
      return Install(command);
    case Command::Kind::Uninstall:
      return Report(UninstallService(command.control.name, kControlWaitMs));
    case Command::Kind::Start:
      return Report(StartInstalled(command.control.name, kControlWaitMs));
    case Command::Kind::Status:
      return Status(command);
    case Command::Kind::ProtectPassword:
      return RunProtectPassword();
    case Command::Kind::Config:
      for (const std::string& line : SettingsLines(command.configFile, command.settings))
        printf("%s\n", line.c_str());
      return 0;
    default:
      break;
  }
  NoProgress console;
  const ServiceExit exit = Run(command.serve, console, false);
  if (exit.code != 0) g_log.Error(exit.reason);
  return static_cast<int>(exit.code);
}

}  // namespace
}  // namespace zxservice

int main(int argc, char** argv) {
  return zxservice::Main(argc, argv);
}
