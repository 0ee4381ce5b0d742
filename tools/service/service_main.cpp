// zx_service.exe: the reference download service (see tools/service/README.md).
//   zx_service.exe [--pipe-id HEX] [--suffix NAME] [--from-host-block] [--content DIR]
//                  [--downloads DIR] [--url-path URL] [--quiet] [--log FILE]
//                  [--memory-budget MIB] [--stall-timeout S] [--max-fetches N]
//                  [--max-downloads N] [--max-queued N] [--retries N] [--retry-time S]
//                  [--retry-delay MS]
//                  [--keep-partial HOURS] [--proxy URL] [--no-proxy LIST] [--ca-file FILE]
//                  [fault options]
//   zx_service.exe stop [--pipe-id HEX] [--suffix NAME]
// The program itself: its options (options.h), its console and --log lines,
// the start of its rooms (the HTTP client, the download engine, the function
// handlers on the pipe), the stop event and Ctrl+C, the stop.
#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "pipe_server/pipe_server.h"
#include "service/access.h"
#include "service/conventions.h"
#include "service/engine/win32_engine.h"
#include "service/http/http_client.h"
#include "service/http/proxy_config_win32.h"
#include "service/options.h"
#include "service/pipe/function_handlers.h"
#include "service/pipe/pipe_handler.h"
#include "service/token_reader.h"
#include "transport/host_block_map.h"
#include "win32/guards.h"
#include "wire/host_block.h"

namespace zxservice {
namespace {

// The console (unless --quiet) and the --log file: every part's lines go here.
class ConsoleLog {
 public:
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  bool OpenFile(const std::string& path) {
    file_ = fopen(path.c_str(), "w");
    return file_ != nullptr;
  }
  // A download thread left behind may still write: its lines then go only
  // to the console.
  void CloseFile() {
    std::lock_guard<std::mutex> hold(lock_);
    if (file_ != nullptr) fclose(file_);
    file_ = nullptr;
  }
  void Line(const char* line) { Write(!quiet_, line); }
  // A reason the service does not start: standard error and the --log file.
  void Error(const std::string& line) {
    fprintf(stderr, "zx_service: %s\n", line.c_str());
    std::lock_guard<std::mutex> hold(lock_);
    if (file_ != nullptr) {
      fprintf(file_, "%s\n", line.c_str());
      fflush(file_);
    }
  }
  // A line for the console even with --quiet.
  void Announce(const char* line) { Write(true, line); }
  LogSink Sink() {
    return [this](const char* line) { Line(line); };
  }

 private:
  void Write(bool toConsole, const char* line) {
    std::lock_guard<std::mutex> hold(lock_);
    if (toConsole) {
      printf("%s\n", line);
      fflush(stdout);
    }
    if (file_ != nullptr) {
      fprintf(file_, "%s\n", line);
      fflush(file_);
    }
  }

  std::mutex lock_;
  bool quiet_ = false;
  FILE* file_ = nullptr;
};

// The holder record's size: a process id and an image path.
constexpr DWORD kHolderSize = MAX_PATH + 64;

// Never destroyed, as the parts below: a download or fetch thread still
// winding down when the service exits (a stop waits for them only a few
// seconds) may use them to the end.
ConsoleLog& g_log = *new ConsoleLog;
// Set by Ctrl+C and by `zx_service.exe stop`.
HANDLE g_stop = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
  if (g_stop != nullptr) SetEvent(g_stop);
  return TRUE;
}

bool AbsoluteFolderPath(const std::string& folder, std::string* absolute) {
  char full[MAX_PATH];
  const DWORD n = GetFullPathNameA(folder.c_str(), sizeof(full), full, nullptr);
  if (n == 0 || n >= sizeof(full)) return false;
  absolute->assign(full, n);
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

// --allow's names and SIDs as SID strings; false (the reason said) when one
// names no account.
bool ResolveAllowed(const std::vector<std::string>& given, std::vector<std::string>* sids) {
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
      fprintf(stderr, "zx_service: --allow %s: no such user, group or SID (error %lu)\n",
              name.c_str(), GetLastError());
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

int AlreadyServed(const std::string& pipeName, const std::string& holderName) {
  g_log.Error(pipeName + " is served already, by " + WhoServes(pipeName, holderName) +
              " (a service of this user stops with: zx_service.exe stop)");
  return 1;
}

int Stop(uint32_t pipeId, const std::string& suffix) {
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

// The parts of a running service, started in order and stopped in reverse.
struct Service {
  MemoryBudget budget;
  HttpClient http;
  Win32Engine* downloads = nullptr;
  FunctionHandlers* functions = nullptr;
  ServicePipe* pipe = nullptr;
};

// The security of the pipe and of what the service makes, for its own
// user `own`; false (the reason said) when a descriptor cannot be made.
struct ServiceSecurity {
  PipeSecurity pipe;
  std::string objects, folder, file;
};

bool MakeSecurity(const ServiceOptions& o, const std::string& own, ServiceSecurity* security) {
  std::vector<std::string> allowed;
  if (!ResolveAllowed(o.allow, &allowed)) return false;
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
    fprintf(stderr, "zx_service: cannot make the pipe's security descriptor for user %s\n",
            own.c_str());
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
    ProxyServer proxy = o.proxy;
    const char* password = getenv("ZX_PROXY_PASSWORD");
    if (!proxy.user.empty() && proxy.password.empty() && password != nullptr) proxy.password = password;
    config.http = config.https = proxy;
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

// Serves until the stop event is set; the exit code.
int Serve(ServiceOptions& o, const std::string& pipeName, Service& service) {
  const std::string own = zxpipe::OwnUser();
  ServiceSecurity security;
  if (own.empty()) {
    fprintf(stderr, "zx_service: cannot read this process's user (error %lu)\n", GetLastError());
    return 2;
  }
  if (!MakeSecurity(o, own, &security)) return 2;
  Security objects(security.objects);
  const std::string eventName = StopEventName(own, o.pipeId, o.suffix);
  const std::string mutexName = RunningMutexName(own, o.pipeId, o.suffix);
  const std::string holderName = HolderName(own, o.pipeId, o.suffix);
  ScopedHandle running(CreateMutexA(objects.attributes(), TRUE, mutexName.c_str()));
  if (running.valid() && GetLastError() == ERROR_ALREADY_EXISTS) return AlreadyServed(pipeName, holderName);
  if (!running.valid()) {
    fprintf(stderr, "zx_service: cannot create the running mutex %s (error %lu): another user's "
                    "object may hold the name\n",
            mutexName.c_str(), GetLastError());
    return 1;
  }
  // Another program on the name (Wine lets a second server make instances of a name in use).
  if (PipeExists(pipeName)) return AlreadyServed(pipeName, holderName);
  ScopedHandle stop(CreateEventA(objects.attributes(), TRUE, FALSE, eventName.c_str()));
  if (!stop.valid() || GetLastError() == ERROR_ALREADY_EXISTS) {
    fprintf(stderr, "zx_service: cannot create the stop event %s (error %lu)%s\n",
            eventName.c_str(), GetLastError(),
            stop.valid() ? ": another process made it first" : "");
    return 1;
  }
  const ScopedHandle holder(PublishHolder(holderName, objects));
  g_stop = stop.get();
  Security folder(security.folder);
  CreateDirectoryA(o.engine.folder.c_str(), folder.attributes());
  bool fromSystem = false, autoConfig = false;
  const ProxyConfig proxies = Proxies(o, &fromSystem, &autoConfig);
  service.http.Start(proxies);
  service.budget.SetLimit(o.budgetBytes);
  o.functions.budget = o.engine.budget = &service.budget;
  service.downloads = new Win32Engine(o.engine, security.file, service.http.Getter(), g_log.Sink());
  service.downloads->engine().LoadNumbers();
  service.functions = new FunctionHandlers(o.functions, service.downloads->engine(),
                                           service.http.Getter(), g_log.Sink());
  service.pipe = new ServicePipe(o.faults, service.budget, *service.functions, g_log.Sink());
  if (!service.pipe->Start(pipeName, security.pipe)) {
    const DWORD error = GetLastError();
    if (PipeExists(pipeName)) return AlreadyServed(pipeName, holderName);
    fprintf(stderr, "zx_service: cannot serve %s (error %lu)\n", pipeName.c_str(), error);
    return 1;
  }
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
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
  service.downloads->StartUpkeep();
  WaitForSingleObject(stop.get(), INFINITE);
  LogTo(g_log.Sink(), "stopping: cancelling the running downloads");
  service.downloads->Stop();
  service.pipe->Stop();
  LogTo(g_log.Sink(), "stopped");
  g_log.CloseFile();
  // The stop event goes before the mutex: a service started next makes an event of its own.
  g_stop = nullptr;
  stop.Reset(nullptr);
  ReleaseMutex(running.get());
  return 0;
}

// --from-host-block: the pipe id and suffix of the block VELDAWEB_SHARE names.
bool TakeHostBlock(ServiceOptions* o) {
  ZendarixHostBlock block{};
  if (ReadHostBlock(ZENDARIX_HOST_BLOCK_VARIABLE, &block, sizeof(block)) != 0) {
    fprintf(stderr, "zx_service: --from-host-block: %s does not name a readable host block\n",
            ZENDARIX_HOST_BLOCK_VARIABLE);
    return false;
  }
  block.pipeSuffix[sizeof(block.pipeSuffix) - 1] = '\0';
  o->pipeId = block.pipeId;
  o->suffix = block.pipeSuffix;
  return true;
}

int Main(int argc, char** argv) {
  Command command = ReadCommandLine(argc, argv, AbsoluteFolderPath, std::cout, std::cerr);
  if (command.kind == Command::Kind::Exit) return command.exitCode;
  ServiceOptions& o = command.serve;
  if (command.kind == Command::Kind::Stop) return Stop(o.pipeId, o.suffix);
  g_log.SetQuiet(o.quiet);
  if (!o.logFile.empty() && !g_log.OpenFile(o.logFile)) {
    fprintf(stderr, "zx_service: cannot write the log file %s\n", o.logFile.c_str());
    return 2;
  }
  Service& service = *new Service;
  std::string whyNot;
  if (!service.http.TrustCaFile(o.caFile, &whyNot)) {
    fprintf(stderr, "zx_service: --ca-file: %s\n", whyNot.c_str());
    return 2;
  }
  if (o.fromHostBlock && !TakeHostBlock(&o)) return 2;
  const std::string pipeName = PipeName(o.pipeId, o.suffix);
  if (pipeName.empty()) {
    fprintf(stderr,
            "zx_service: the suffix \"%s\" must be a plain name (no \\ or /, not . or .., under 64 "
            "bytes)\n",
            o.suffix.c_str());
    return 2;
  }
  return Serve(o, pipeName, service);
}

}  // namespace
}  // namespace zxservice

int main(int argc, char** argv) {
  return zxservice::Main(argc, argv);
}
