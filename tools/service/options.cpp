#include "service/options.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "wire/host_block.h"

namespace zxservice {
namespace {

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

// --delay F=MS
std::pair<FunctionSet, uint32_t> ParseDelay(const std::string& d) {
  const size_t eq = d.find('=');
  if (eq == std::string::npos) throw CLI::ValidationError("--delay", "expected F=MS, got \"" + d + "\"");
  FunctionSet set;
  AddFunction(&set, d.substr(0, eq), "--delay");
  char* end = nullptr;
  const unsigned long ms = strtoul(d.c_str() + eq + 1, &end, 10);
  if (eq + 1 == d.size() || *end != '\0')
    throw CLI::ValidationError("--delay", "expected F=MS, got \"" + d + "\"");
  return {set, static_cast<uint32_t>(ms)};
}

// An absolute folder path ending in "\".
std::string FolderPath(const AbsoluteFolder& absoluteFolder, const std::string& folder) {
  std::string path;
  if (!absoluteFolder(folder, &path) || path.empty())
    throw CLI::ValidationError("folder", "cannot use \"" + folder + "\"");
  if (path.back() != '\\' && path.back() != '/') path += '\\';
  return path;
}

// What the options are read into before they are checked and spread over
// the rooms' options.
struct Given {
  std::string pipeId = "0000D3E0", content = "content", downloads = "downloads";
  uint32_t budgetMiB = 256, stallSeconds = 30, retrySeconds = 300;
  uint32_t maxConnections = 4096, requestSeconds = 10, keepEndedSeconds = 3600;
  std::vector<std::string> delays, dropAfter, dropMid, shortReply, overlong;
  std::string stopPipeId = "0000D3E0", stopSuffix = kDefaultSuffix;
  std::string proxy;
};

void AddServeOptions(CLI::App& app, ServiceOptions& o, Given& g) {
  app.add_option("--pipe-id", g.pipeId, "pipe id, hexadecimal (default 0000D3E0)");
  app.add_option("--suffix", o.suffix, "last part of the pipe name (default zendarix)");
  app.add_flag(
      "--from-host-block", o.fromHostBlock,
      "take pipe id and suffix from the host block that VELDAWEB_SHARE names, as the library does");
  app.add_option("--content", g.content, "folder that functions 2 and 3 serve (default .\\content)");
  app.add_option("--downloads", g.downloads,
                 "folder that downloads go to (default .\\downloads, created if missing)");
  app.add_option("--url-path", o.functions.urlPath, "initial URL path (function 1 replaces it)");
  app.add_flag("--quiet", o.quiet, "no line per request on the console");
  app.add_option("--log", o.logFile, "also write every line to this file");
  app.add_option("--memory-budget", g.budgetMiB,
                 "MIB: memory the service may hold for its clients (default 256); beyond it a "
                 "request is answered busy")
      ->check(CLI::Range(16u, 1024u));
  app.add_option("--stall-timeout", g.stallSeconds,
                 "S: a fetch or download that gets no byte for S seconds ends (default 30)")
      ->check(CLI::Range(1u, 3600u));
  app.add_option("--max-fetches", o.functions.maxFetches,
                 "N: function-2/3 HTTP fetches at once (default 8); more wait their turn")
      ->check(CLI::Range(1u, 64u));
  app.add_option("--max-downloads", o.engine.maxDownloads,
                 "N: downloads running at once (default 5); the others wait in a queue")
      ->check(CLI::Range(1u, 256u));
  app.add_option("--max-queued", o.engine.maxQueued,
                 "N: downloads waiting for their turn (default 10000); beyond it function 10 refuses")
      ->check(CLI::Range(0u, 100000u));
  app.add_option("--retries", o.engine.retries,
                 "N: attempts after the first for a transient failure (default 5)")
      ->check(CLI::Range(0u, 100u));
  app.add_option("--retry-time", g.retrySeconds,
                 "S: no attempt starts later than S seconds after a download's first (default 300)")
      ->check(CLI::Range(0u, 86400u));
  app.add_option("--retry-delay", o.engine.retryDelayMs,
                 "MS: the first back-off before a retry, doubling up to 30 s with jitter "
                 "(default 1000)")
      ->check(CLI::Range(1u, 30000u));
  app.add_option("--keep-partial", o.engine.keepPartialHours,
                 "HOURS: a resumable partial file nobody asks for again is removed this long "
                 "after its last write (default 168); one that cannot be resumed goes at once")
      ->check(CLI::Range(1u, 87600u));
  app.add_option("--allow", o.allow,
                 "USER|GROUP|SID: also let this user, group, AppContainer package (S-1-15-2-...) or "
                 "integrity level (S-1-16-4096: low) use the pipe; may be given more than once")
      ->expected(1)
      ->take_all();
  app.add_option("--max-connections", g.maxConnections,
                 "N: pipe connections at once (default 4096); beyond it clients wait for one")
      ->check(CLI::Range(16u, 16384u));
  app.add_option("--request-timeout", g.requestSeconds,
                 "S: a connection that has not sent its whole request S seconds after connecting "
                 "is closed (default 10)")
      ->check(CLI::Range(1u, 600u));
  app.add_option("--keep-ended", g.keepEndedSeconds,
                 "S: an ended download's number, value and file name are kept S seconds (default "
                 "3600; at most the last 10000 ended downloads)")
      ->check(CLI::Range(1u, 604800u));
  app.add_option("--proxy", g.proxy,
                 "URL: http://[USER[:PASSWORD]@]HOST[:PORT] of an HTTP proxy for http:// and https:// "
                 "(CONNECT); without it, the user's system proxy settings");
  app.add_option("--no-proxy", o.noProxy,
                 "LIST: hosts that go around the proxy, separated by commas: names (and what lies "
                 "below them), *.patterns, addresses, address/bits, <local>, *; ENTRY:PORT for one port");
  app.add_option("--ca-file", o.caFile,
                 "FILE: PEM certificates to trust for https:// downloads and fetches, besides the "
                 "system's")
      ->check(CLI::ExistingFile);
  // Each occurrence of a fault option takes one value; they add up.
  const auto each = [&app](const char* name, std::vector<std::string>* values, const char* help) {
    app.add_option(name, *values, help)->expected(1)->take_all();
  };
  each("--delay", &g.delays, "F=MS: answer function F (a number or all) MS milliseconds late");
  app.add_option("--busy", o.faults.busyMs, "MS: every pipe instance busy for MS milliseconds at start");
  each("--drop-after-request", &g.dropAfter, "F: close the connection after reading the request");
  each("--drop-mid-reply", &g.dropMid, "F: close the connection after half of the reply body");
  each("--short-reply", &g.shortReply, "F: a reply body one byte shorter than its fields");
  each("--overlong-header", &g.overlong,
       "F: a reply header that announces 16 bytes more than are sent");
  app.add_flag("--hang-wait", o.functions.hangWait, "function-11 waits are never answered");
}

// The values that need more than CLI11's checks, spread over the rooms.
void TakeGiven(const Given& g, const AbsoluteFolder& absoluteFolder, ServiceOptions* o) {
  o->pipeId = ParsePipeId(g.pipeId);
  for (const std::string& d : g.delays) o->faults.delays.push_back(ParseDelay(d));
  for (const std::string& f : g.dropAfter)
    AddFunction(&o->faults.dropAfterRequest, f, "--drop-after-request");
  for (const std::string& f : g.dropMid) AddFunction(&o->faults.dropMidReply, f, "--drop-mid-reply");
  for (const std::string& f : g.shortReply) AddFunction(&o->faults.shortReply, f, "--short-reply");
  for (const std::string& f : g.overlong) AddFunction(&o->faults.overlongHeader, f, "--overlong-header");
  o->budgetBytes = static_cast<size_t>(g.budgetMiB) << 20;
  o->functions.stallMs = o->engine.stallMs = g.stallSeconds * 1000;
  o->engine.retryTimeMs = g.retrySeconds * 1000;
  o->maxConnections = g.maxConnections;
  o->requestTimeoutMs = g.requestSeconds * 1000;
  o->engine.keepEndedMs = g.keepEndedSeconds * 1000;
  if (!g.proxy.empty()) {
    std::string why;
    if (!ParseProxyUrl(g.proxy, &o->proxy, &why)) throw CLI::ValidationError("--proxy", why);
    o->proxyGiven = true;
  }
  const ProxyBypass bypass = ProxyBypass::Parse(o->noProxy);
  if (bypass.ignored() != 0) {
    throw CLI::ValidationError("--no-proxy", std::to_string(bypass.ignored()) +
                                                 " of its entries name no host, address, block or pattern");
  }
  o->functions.content = FolderPath(absoluteFolder, g.content);
  o->engine.folder = FolderPath(absoluteFolder, g.downloads);
}

}  // namespace

Command ReadCommandLine(int argc, const char* const* argv, const AbsoluteFolder& absoluteFolder,
                        std::ostream& out, std::ostream& err) {
  CLI::App app{
      "zx_service: the reference download service of ZENDARIX.DLL. It serves the pipe "
      "\\\\.\\pipe\\VELDA_FIFDL_PIPE_<pipe id>_<suffix>; stop it with Ctrl+C or `zx_service.exe "
      "stop`."};
  Command command;
  Given given;
  AddServeOptions(app, command.serve, given);
  CLI::App* stop = app.add_subcommand(
      "stop", "stop the service running on a pipe id and suffix (exit 1 when none runs)");
  stop->add_option("--pipe-id", given.stopPipeId, "pipe id, hexadecimal (default 0000D3E0)");
  stop->add_option("--suffix", given.stopSuffix, "last part of the pipe name (default zendarix)");
  try {
    app.parse(argc, argv);
    if (stop->parsed()) {
      command.kind = Command::Kind::Stop;
      command.serve.pipeId = ParsePipeId(given.stopPipeId);
      command.serve.suffix = given.stopSuffix;
      return command;
    }
    TakeGiven(given, absoluteFolder, &command.serve);
  } catch (const CLI::ParseError& e) {
    // --help is 0; every mistake in the options is 2.
    command.kind = Command::Kind::Exit;
    command.exitCode = app.exit(e, out, err) == 0 ? 0 : 2;
    return command;
  }
  command.kind = Command::Kind::Serve;
  return command;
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

}  // namespace zxservice
