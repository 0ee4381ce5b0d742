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

#include <cstdio>
#include <iostream>
#include <mutex>

#include "service/conventions.h"
#include "service/engine/win32_engine.h"
#include "service/http/http_client.h"
#include "service/http/proxy_config_win32.h"
#include "service/options.h"
#include "service/pipe/function_handlers.h"
#include "service/pipe/pipe_handler.h"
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

int Stop(uint32_t pipeId, const std::string& suffix) {
  char eventName[128], mutexName[128];
  StopEventName(pipeId, suffix.c_str(), eventName, sizeof(eventName));
  RunningMutexName(pipeId, suffix.c_str(), mutexName, sizeof(mutexName));
  const ScopedHandle running(OpenMutexA(SYNCHRONIZE, FALSE, mutexName));
  ScopedHandle stop(OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName));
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
  char eventName[128], mutexName[128];
  StopEventName(o.pipeId, o.suffix.c_str(), eventName, sizeof(eventName));
  RunningMutexName(o.pipeId, o.suffix.c_str(), mutexName, sizeof(mutexName));
  ScopedHandle running(CreateMutexA(nullptr, TRUE, mutexName));
  if (!running.valid() || GetLastError() == ERROR_ALREADY_EXISTS) {
    fprintf(stderr,
            "zx_service: a service already runs on %s (stop it with: zx_service.exe stop)\n",
            pipeName.c_str());
    return 1;
  }
  ScopedHandle stop(CreateEventA(nullptr, TRUE, FALSE, eventName));
  if (!stop.valid()) {
    fprintf(stderr, "zx_service: cannot create the stop event %s (error %lu)\n", eventName,
            GetLastError());
    return 1;
  }
  g_stop = stop.get();
  CreateDirectoryA(o.engine.folder.c_str(), nullptr);
  bool fromSystem = false, autoConfig = false;
  const ProxyConfig proxies = Proxies(o, &fromSystem, &autoConfig);
  service.http.Start(proxies);
  service.budget.SetLimit(o.budgetBytes);
  o.functions.budget = o.engine.budget = &service.budget;
  service.downloads = new Win32Engine(o.engine, service.http.Getter(), g_log.Sink());
  service.downloads->engine().LoadNumbers();
  service.functions = new FunctionHandlers(o.functions, service.downloads->engine(),
                                           service.http.Getter(), g_log.Sink());
  service.pipe = new ServicePipe(o.faults, service.budget, *service.functions, g_log.Sink());
  if (!service.pipe->Start(pipeName)) {
    fprintf(stderr, "zx_service: cannot serve %s (error %lu): is another server on it?\n",
            pipeName.c_str(), GetLastError());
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
