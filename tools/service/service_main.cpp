// zx_service.exe: the reference download service (see tools/service/README.md).
//   zx_service.exe [--pipe-id HEX] [--suffix NAME] [--from-host-block] [--content DIR]
//                  [--downloads DIR] [--url-path URL] [--quiet] [--log FILE]
//                  [--memory-budget MIB] [--stall-timeout S] [--max-fetches N]
//                  [--max-downloads N] [--max-queued N] [--retries N] [--retry-time S]
//                  [--retry-delay MS]
//                  [--keep-partial HOURS] [--ca-file FILE] [fault options]
//   zx_service.exe stop [--pipe-id HEX] [--suffix NAME]
#include <windows.h>

#include <CLI/CLI.hpp>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "service/conventions.h"
#include "service/engine/win32_engine.h"
#include "service/http/http_client.h"
#include "service/service.h"
#include "transport/host_block_map.h"
#include "wire/host_block.h"

namespace zxservice {
namespace {

std::mutex g_logLock;
bool g_quiet = false;
FILE* g_logFile = nullptr;
HANDLE g_stop = nullptr;
MemoryBudget g_budget;
// Never destroyed: a download or fetch thread still winding down when the
// service exits (a stop waits for them only a few seconds) may use it.
HttpClient& g_http = *new HttpClient;

void WriteLine(bool toConsole, const char* format, va_list args) {
  char line[2048];
  vsnprintf(line, sizeof(line), format, args);
  std::lock_guard<std::mutex> hold(g_logLock);
  if (toConsole) {
    printf("%s\n", line);
    fflush(stdout);
  }
  if (g_logFile != nullptr) {
    fprintf(g_logFile, "%s\n", line);
    fflush(g_logFile);
  }
}

// A line for the console even with --quiet.
void Announce(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));
void Announce(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(true, format, args);
  va_end(args);
}

BOOL WINAPI OnConsoleControl(DWORD) {
  if (g_stop != nullptr) SetEvent(g_stop);
  return TRUE;
}

uint32_t ParsePipeId(const std::string& text) {
  std::string digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.erase(0, 2);
  if (digits.empty() || digits.size() > 8 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    throw CLI::ValidationError("--pipe-id",
                               "expected up to 8 hexadecimal digits, got \"" + text + "\"");
  }
  return static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
}

// "all" or a function number.
void AddFunction(FunctionSet* set, const std::string& text, const char* option) {
  if (text == "all") {
    set->all = true;
    return;
  }
  char* end = nullptr;
  const long f = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || f < 0 || f > 255) {
    throw CLI::ValidationError(option,
                               "expected a function number or \"all\", got \"" + text + "\"");
  }
  set->functions.insert(static_cast<int32_t>(f));
}

// An absolute folder path ending in "\".
std::string FolderPath(const std::string& folder) {
  char full[MAX_PATH];
  const DWORD n = GetFullPathNameA(folder.c_str(), sizeof(full), full, nullptr);
  if (n == 0 || n >= sizeof(full))
    throw CLI::ValidationError("folder", "cannot use \"" + folder + "\"");
  std::string path(full, n);
  if (path.back() != '\\' && path.back() != '/') path += '\\';
  return path;
}

std::string PipeName(uint32_t pipeId, const std::string& suffix) {
  ZendarixHostBlock block{};
  block.pipeId = pipeId;
  snprintf(block.pipeSuffix, sizeof(block.pipeSuffix), "%s", suffix.c_str());
  char name[kPipeNameSize];
  if (suffix.size() >= sizeof(block.pipeSuffix) || !FormatPipeName(block, name))
    return std::string();
  return name;
}

int Stop(uint32_t pipeId, const std::string& suffix) {
  char eventName[128], mutexName[128];
  StopEventName(pipeId, suffix.c_str(), eventName, sizeof(eventName));
  RunningMutexName(pipeId, suffix.c_str(), mutexName, sizeof(mutexName));
  HANDLE running = OpenMutexA(SYNCHRONIZE, FALSE, mutexName);
  HANDLE stop = OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName);
  if (running == nullptr || stop == nullptr) {
    if (running != nullptr) CloseHandle(running);
    if (stop != nullptr) CloseHandle(stop);
    fprintf(stderr, "zx_service: no service runs on %s\n", PipeName(pipeId, suffix).c_str());
    return 1;
  }
  SetEvent(stop);
  CloseHandle(stop);
  // The service holds the mutex until it has stopped.
  const DWORD waited = WaitForSingleObject(running, 30000);
  CloseHandle(running);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    fprintf(stderr, "zx_service: the service on %s did not stop within 30 s\n",
            PipeName(pipeId, suffix).c_str());
    return 1;
  }
  printf("stopped the service on %s\n", PipeName(pipeId, suffix).c_str());
  return 0;
}

int Serve(ServiceOptions& o, const std::string& pipeName) {
  char eventName[128], mutexName[128];
  StopEventName(o.pipeId, o.suffix.c_str(), eventName, sizeof(eventName));
  RunningMutexName(o.pipeId, o.suffix.c_str(), mutexName, sizeof(mutexName));
  HANDLE running = CreateMutexA(nullptr, TRUE, mutexName);
  if (running == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
    fprintf(stderr,
            "zx_service: a service already runs on %s (stop it with: zx_service.exe stop)\n",
            pipeName.c_str());
    return 1;
  }
  g_stop = CreateEventA(nullptr, TRUE, FALSE, eventName);
  if (g_stop == nullptr) {
    fprintf(stderr, "zx_service: cannot create the stop event %s (error %lu)\n", eventName,
            GetLastError());
    return 1;
  }
  CreateDirectoryA(o.downloads.c_str(), nullptr);
  EngineOptions engineOptions;
  engineOptions.folder = o.downloads;
  engineOptions.budget = o.budget;
  engineOptions.stallMs = o.stallMs;
  engineOptions.maxDownloads = o.maxDownloads;
  engineOptions.maxQueued = o.maxQueued;
  engineOptions.retries = o.retries;
  engineOptions.retryTimeMs = o.retryTimeMs;
  engineOptions.retryDelayMs = o.retryDelayMs;
  engineOptions.keepPartialHours = o.keepPartialHours;
  // Never destroyed: a download thread still winding down when the service
  // exits (a stop waits for them only a few seconds) may use it to the end.
  Win32Engine& downloads =
      *new Win32Engine(engineOptions, g_http.Getter(), [](const char* line) { LogLine("%s", line); });
  downloads.engine().LoadNumbers();
  InitFunctions(o, g_http.Getter(), downloads.engine());
  if (!StartPipeServer(o, pipeName.c_str())) {
    fprintf(stderr, "zx_service: cannot serve %s (error %lu): is another server on it?\n",
            pipeName.c_str(), GetLastError());
    return 1;
  }
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  // The first line, --quiet or not: whoever started the service learns the
  // pipe and the process to stop.
  Announce("listening on %s (process %lu)", pipeName.c_str(), GetCurrentProcessId());
  LogLine("content %s, downloads %s%s%s", o.content.c_str(), o.downloads.c_str(),
          o.urlPath.empty() ? "" : ", URL path ", o.urlPath.c_str());
  downloads.StartUpkeep();
  WaitForSingleObject(g_stop, INFINITE);
  LogLine("stopping: cancelling the running downloads");
  downloads.Stop();
  StopPipeServer();
  LogLine("stopped");
  {
    // A download thread left behind may still log.
    std::lock_guard<std::mutex> hold(g_logLock);
    if (g_logFile != nullptr) fclose(g_logFile);
    g_logFile = nullptr;
  }
  CloseHandle(g_stop);
  ReleaseMutex(running);
  CloseHandle(running);
  return 0;
}

int Main(int argc, char** argv) {
  CLI::App app{
      "zx_service: the reference download service of ZENDARIX.DLL. It serves the pipe "
      "\\\\.\\pipe\\VELDA_FIFDL_PIPE_<pipe id>_<suffix>; stop it with Ctrl+C or `zx_service.exe "
      "stop`."};
  ServiceOptions o;
  std::string pipeId = "0000D3E0", content = "content", downloads = "downloads";
  o.suffix = kDefaultSuffix;
  bool fromHostBlock = false;
  uint32_t budgetMiB = 256, stallSeconds = 30, retrySeconds = 300;
  std::vector<std::string> delays, dropAfter, dropMid, shortReply, overlong;
  app.add_option("--pipe-id", pipeId, "pipe id, hexadecimal (default 0000D3E0)");
  app.add_option("--suffix", o.suffix, "last part of the pipe name (default zendarix)");
  app.add_flag(
      "--from-host-block", fromHostBlock,
      "take pipe id and suffix from the host block that VELDAWEB_SHARE names, as the library does");
  app.add_option("--content", content, "folder that functions 2 and 3 serve (default .\\content)");
  app.add_option("--downloads", downloads,
                 "folder that downloads go to (default .\\downloads, created if missing)");
  app.add_option("--url-path", o.urlPath, "initial URL path (function 1 replaces it)");
  app.add_flag("--quiet", o.quiet, "no line per request on the console");
  app.add_option("--log", o.logFile, "also write every line to this file");
  app.add_option("--memory-budget", budgetMiB,
                 "MIB: memory the service may hold for its clients (default 256); beyond it a "
                 "request is answered busy")
      ->check(CLI::Range(16u, 1024u));
  app.add_option("--stall-timeout", stallSeconds,
                 "S: a fetch or download that gets no byte for S seconds ends (default 30)")
      ->check(CLI::Range(1u, 3600u));
  app.add_option("--max-fetches", o.maxFetches,
                 "N: function-2/3 HTTP fetches at once (default 8); more wait their turn")
      ->check(CLI::Range(1u, 64u));
  app.add_option("--max-downloads", o.maxDownloads,
                 "N: downloads running at once (default 5); the others wait in a queue")
      ->check(CLI::Range(1u, 256u));
  app.add_option("--max-queued", o.maxQueued,
                 "N: downloads waiting for their turn (default 10000); beyond it function 10 refuses")
      ->check(CLI::Range(0u, 100000u));
  app.add_option("--retries", o.retries,
                 "N: attempts after the first for a transient failure (default 5)")
      ->check(CLI::Range(0u, 100u));
  app.add_option("--retry-time", retrySeconds,
                 "S: no attempt starts later than S seconds after a download's first (default 300)")
      ->check(CLI::Range(0u, 86400u));
  app.add_option("--retry-delay", o.retryDelayMs,
                 "MS: the first back-off before a retry, doubling up to 30 s with jitter "
                 "(default 1000)")
      ->check(CLI::Range(1u, 30000u));
  app.add_option("--keep-partial", o.keepPartialHours,
                 "HOURS: a resumable partial file nobody asks for again is removed this long "
                 "after its last write (default 168); one that cannot be resumed goes at once")
      ->check(CLI::Range(1u, 87600u));
  app.add_option("--ca-file", o.caFile,
                 "FILE: PEM certificates to trust for https:// downloads and fetches, besides the "
                 "system's")
      ->check(CLI::ExistingFile);
  // Each occurrence of a fault option takes one value; they add up.
  const auto each = [&app](const char* name, std::vector<std::string>* values, const char* help) {
    app.add_option(name, *values, help)->expected(1)->take_all();
  };
  each("--delay", &delays, "F=MS: answer function F (a number or all) MS milliseconds late");
  app.add_option("--busy", o.busyMs, "MS: every pipe instance busy for MS milliseconds at start");
  each("--drop-after-request", &dropAfter, "F: close the connection after reading the request");
  each("--drop-mid-reply", &dropMid, "F: close the connection after half of the reply body");
  each("--short-reply", &shortReply, "F: a reply body one byte shorter than its fields");
  each("--overlong-header", &overlong,
       "F: a reply header that announces 16 bytes more than are sent");
  app.add_flag("--hang-wait", o.hangWait, "function-11 waits are never answered");
  CLI::App* stop = app.add_subcommand(
      "stop", "stop the service running on a pipe id and suffix (exit 1 when none runs)");
  std::string stopPipeId = "0000D3E0", stopSuffix = kDefaultSuffix;
  stop->add_option("--pipe-id", stopPipeId, "pipe id, hexadecimal (default 0000D3E0)");
  stop->add_option("--suffix", stopSuffix, "last part of the pipe name (default zendarix)");

  try {
    app.parse(argc, argv);
    if (stop->parsed()) return Stop(ParsePipeId(stopPipeId), stopSuffix);
    o.pipeId = ParsePipeId(pipeId);
    for (const std::string& d : delays) {
      const size_t eq = d.find('=');
      if (eq == std::string::npos)
        throw CLI::ValidationError("--delay", "expected F=MS, got \"" + d + "\"");
      FunctionSet set;
      AddFunction(&set, d.substr(0, eq), "--delay");
      char* end = nullptr;
      const unsigned long ms = strtoul(d.c_str() + eq + 1, &end, 10);
      if (eq + 1 == d.size() || *end != '\0')
        throw CLI::ValidationError("--delay", "expected F=MS, got \"" + d + "\"");
      o.delays.emplace_back(set, static_cast<uint32_t>(ms));
    }
    for (const std::string& f : dropAfter)
      AddFunction(&o.dropAfterRequest, f, "--drop-after-request");
    for (const std::string& f : dropMid) AddFunction(&o.dropMidReply, f, "--drop-mid-reply");
    for (const std::string& f : shortReply) AddFunction(&o.shortReply, f, "--short-reply");
    for (const std::string& f : overlong) AddFunction(&o.overlongHeader, f, "--overlong-header");
    g_budget.SetLimit(static_cast<size_t>(budgetMiB) << 20);
    o.budget = &g_budget;
    o.stallMs = stallSeconds * 1000;
    o.retryTimeMs = retrySeconds * 1000;
    o.content = FolderPath(content);
    o.downloads = FolderPath(downloads);
  } catch (const CLI::ParseError& e) {
    // --help is 0; every mistake in the options is 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  g_quiet = o.quiet;
  if (!o.logFile.empty()) {
    g_logFile = fopen(o.logFile.c_str(), "w");
    if (g_logFile == nullptr) {
      fprintf(stderr, "zx_service: cannot write the log file %s\n", o.logFile.c_str());
      return 2;
    }
  }
  std::string whyNot;
  if (!g_http.TrustCaFile(o.caFile, &whyNot)) {
    fprintf(stderr, "zx_service: --ca-file: %s\n", whyNot.c_str());
    return 2;
  }
  if (fromHostBlock) {
    ZendarixHostBlock block{};
    if (ReadHostBlock(ZENDARIX_HOST_BLOCK_VARIABLE, &block, sizeof(block)) != 0) {
      fprintf(stderr, "zx_service: --from-host-block: %s does not name a readable host block\n",
              ZENDARIX_HOST_BLOCK_VARIABLE);
      return 2;
    }
    block.pipeSuffix[sizeof(block.pipeSuffix) - 1] = '\0';
    o.pipeId = block.pipeId;
    o.suffix = block.pipeSuffix;
  }
  const std::string pipeName = PipeName(o.pipeId, o.suffix);
  if (pipeName.empty()) {
    fprintf(stderr,
            "zx_service: the suffix \"%s\" must be a plain name (no \\ or /, not . or .., under 64 "
            "bytes)\n",
            o.suffix.c_str());
    return 2;
  }
  return Serve(o, pipeName);
}

}  // namespace

void LogLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(!g_quiet, format, args);
  va_end(args);
}

}  // namespace zxservice

int main(int argc, char** argv) {
  return zxservice::Main(argc, argv);
}
