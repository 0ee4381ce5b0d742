#include "service/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>

#include "service/access.h"
#include "service/config_file.h"
#include "service/proxy_password.h"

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

// Keys whose values name files or folders: in a config file a relative one
// is the file's folder's.
const std::set<std::string> kPathKeys{"content", "downloads", "log", "ca-file"};

// What the options are read into before they are checked and spread over
// the rooms' options.
struct Given {
  std::string pipeId = "0000D3E0", content = "content", downloads = "downloads";
  uint32_t budgetMiB = 256, stallSeconds = 30, retrySeconds = 300;
  uint32_t maxConnections = 4096, requestSeconds = 10, keepEndedSeconds = 3600;
  std::vector<std::string> delays, dropAfter, dropMid, shortReply, overlong;
  std::string config;
  // The verbs' own: stop and status name a pipe; install a start type and an account.
  std::string verbPipeId = "0000D3E0", verbSuffix = kDefaultSuffix;
  std::string start = "auto";
  std::string proxy, proxyPassword;
};

void AddServeOptions(CLI::App& app, ServiceOptions& o, Given& g) {
  app.add_option("--pipe-id", g.pipeId, "pipe id, hexadecimal (default 0000D3E0)");
  app.add_option("--suffix", o.suffix, "last part of the pipe name (default zendarix)");
  app.add_flag(
      "--from-host-block", o.fromHostBlock,
      "take pipe id and suffix from the host block that VELDAWEB_SHARE names, as the library does");
  app.add_option("--content", g.content,
                 "folder that functions 2 and 3 serve (default content, in the config file's "
                 "folder or the current one)");
  app.add_option("--downloads", g.downloads,
                 "folder that downloads go to (default downloads, in the config file's folder or the "
                 "current one; created if missing)");
  app.add_flag("--user-folders", o.engine.userFolders,
               "each user's downloads in a folder of their own in the download folder, named by "
               "the user's SID (always so for a service the control manager starts)");
  app.add_option("--url-path", o.functions.urlPath, "initial URL path (function 1 replaces it)");
  app.add_flag("--quiet", o.quiet, "no line per request on the console");
  app.add_option("--log", o.logFile,
                 "FILE: also write every line to FILE, time-stamped; at most --log-files files of "
                 "--log-size each (FILE, FILE.1, ...)");
  app.add_option("--log-size", o.logFileBytes,
                 "SIZE: a log file's bound, with K, M or G for KiB, MiB, GiB (default 10M; 64K to 1G)")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(kLogFileBytesMin, uint64_t{1} << 30));
  app.add_option("--log-files", o.logFiles, "N: log files kept, FILE among them (default 5)")
      ->check(CLI::Range(1u, kLogFilesMax));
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
                 "(CONNECT); without it, the user's system proxy settings. In a config file no "
                 "PASSWORD: --proxy-password holds it");
  app.add_option("--proxy-password", g.proxyPassword,
                 "PROTECTED: the password of --proxy's user, as zx_service.exe protect-password "
                 "prints it (\"dpapi:...\", protected for this machine): for the config file")
      ->check(CLI::Validator(
          [](std::string& value) {
            std::string blob, why;
            return ProtectedPasswordData(value, &blob, &why) ? std::string() : why;
          },
          ""));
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

// A config formatter that hands CLI11 keys read already (ReadConfigText),
// whatever the stream holds.
class KeysConfig : public CLI::ConfigTOML {
 public:
  explicit KeysConfig(const std::vector<ConfigKey>& keys) {
    for (const ConfigKey& k : keys) {
      CLI::ConfigItem item;
      item.name = k.key;
      item.inputs = k.values;
      items_.push_back(std::move(item));
    }
  }
  std::vector<CLI::ConfigItem> from_config(std::istream&) const override { return items_; }

 private:
  std::vector<CLI::ConfigItem> items_;
};

constexpr char kDescription[] =
    "zx_service: the reference download service of ZENDARIX.DLL. It serves the pipe "
    "\\\\.\\pipe\\VELDA_FIFDL_PIPE_<pipe id>_<suffix>; stop it with Ctrl+C or `zx_service.exe "
    "stop`. Every option is also a key of the config file (--config), without its --.";

// The whole command line: the service's options and the verbs.
struct Reading {
  Command command;
  Given given;
  CLI::App app{kDescription};
  CLI::App* stop = nullptr;
  CLI::App* install = nullptr;
  CLI::App* uninstall = nullptr;
  CLI::App* start = nullptr;
  CLI::App* status = nullptr;
  CLI::App* config = nullptr;
  CLI::App* service = nullptr;
  CLI::App* protectPassword = nullptr;

  // `keys`: the config file's, read through CLI11's config reading (the
  // command line wins); null: --config is read as a plain option.
  explicit Reading(const std::vector<ConfigKey>* keys) {
    // Each option's default as text, for `config`. Not in the first
    // reading, which prints --help (where the defaults are in words).
    if (keys != nullptr) app.option_defaults()->always_capture_default();
    AddServeOptions(app, command.serve, given);
    app.get_help_ptr()->configurable(false);
    app.footer("Exit codes of install, uninstall, start, stop and status:\n" + ControlExitTable());
    if (keys == nullptr) {
      app.add_option("--config", given.config,
                     "FILE: read options from FILE (flat TOML or INI: KEY = VALUE, each option's "
                     "name without --); the command line wins; relative paths in it are the file's "
                     "folder's")
          ->configurable(false);
    } else {
      // (With no keys, --config was not given: nothing is read.)
      app.set_config("--config", "", "FILE: read options from FILE");
      app.config_formatter(std::make_shared<KeysConfig>(*keys));
      app.allow_config_extras(CLI::config_extras_mode::error);
    }
    ControlRequest& c = command.control;
    const auto nameOption = [&c](CLI::App* verb, const char* help) {
      verb->add_option("--name", c.name, help);
    };
    const auto pipeOptions = [this](CLI::App* verb) {
      verb->add_option("--pipe-id", given.verbPipeId, "pipe id, hexadecimal (default 0000D3E0)");
      verb->add_option("--suffix", given.verbSuffix, "last part of the pipe name (default zendarix)");
    };
    stop = app.add_subcommand(
        "stop",
        "stop the service running on a pipe id and suffix, or the service NAME registered with "
        "the service control manager (exit 1 when none runs)");
    pipeOptions(stop);
    nameOption(stop, "NAME: the registered service of that name");
    install = app.add_subcommand(
        "install",
        "register the service with the service control manager, with the options and config "
        "file given here (paths made absolute), restarted after a failure; needs an "
        "administrator");
    nameOption(install, "NAME: the name to register (default zx_service)");
    install->add_option("--start", given.start, "auto (with the system, the default) or demand")
        ->check(CLI::IsMember({"auto", "demand"}));
    install->add_option("--account", c.account,
                        "LocalSystem, LocalService or NetworkService; default: the service's own "
                        "virtual account NT SERVICE\\NAME");
    install->fallthrough();
    uninstall = app.add_subcommand("uninstall", "stop and remove the registered service");
    nameOption(uninstall, "NAME: the registered service (default zx_service)");
    start = app.add_subcommand("start", "start the registered service and wait until it runs");
    nameOption(start, "NAME: the registered service (default zx_service)");
    status = app.add_subcommand(
        "status",
        "the registered service's state, and what the service on the pipe says: its figures and "
        "the caller's downloads");
    pipeOptions(status);
    nameOption(status, "NAME: the registered service (default zx_service)");
    status->add_flag("--json", c.json, "one JSON document");
    status->add_flag("--watch", c.watch, "shown again every second until Ctrl+C");
    config = app.add_subcommand(
        "config",
        "print every setting the options and the config file give, and where each came from");
    config->fallthrough();
    service = app.add_subcommand(
        "service",
        "run as the service NAME that the service control manager started (install registers "
        "this command line)");
    nameOption(service, "NAME: the name it was registered under (default zx_service)");
    service->fallthrough();
    protectPassword = app.add_subcommand(
        "protect-password",
        "read the proxy's password from standard input (not shown as it is typed) and print it "
        "protected for this machine, as the config file's line proxy-password = \"dpapi:...\"");
    // Whatever follows it is refused without being repeated: it may be the password.
    protectPassword->allow_extras();
    protectPassword->footer(
        "Exit codes: 0 printed; 1 the system did not protect it (its error is printed); 2 no "
        "password came, or an empty one");
  }

  Command::Kind KindParsed() const {
    using K = Command::Kind;
    if (stop->parsed()) return K::Stop;
    if (install->parsed()) return K::Install;
    if (uninstall->parsed()) return K::Uninstall;
    if (start->parsed()) return K::Start;
    if (status->parsed()) return K::Status;
    if (config->parsed()) return K::Config;
    if (service->parsed()) return K::RunService;
    if (protectPassword->parsed()) return K::ProtectPassword;
    return K::Serve;
  }
  CLI::App* Verb() const {
    for (CLI::App* verb : {stop, install, uninstall, start, status, config, service, protectPassword}) {
      if (verb->parsed()) return verb;
    }
    return nullptr;
  }
  // The service's options: the top app's, but for --help and --config.
  std::vector<const CLI::Option*> ServeOptions() const {
    std::vector<const CLI::Option*> options;
    for (const CLI::Option* o : app.get_options()) {
      if (o != app.get_help_ptr() && o->get_name() != "--config") options.push_back(o);
    }
    return options;
  }
};

std::string KeyOf(const CLI::Option* o) { return o->get_lnames().at(0); }

// The values that need more than CLI11's checks, spread over the rooms.
void TakeGiven(const Given& g, const CommandLinePorts& ports, ServiceOptions* o) {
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
  if (!g.proxyPassword.empty()) {
    std::string blob, why;
    if (!ProtectedPasswordData(g.proxyPassword, &blob, &why)) throw CLI::ValidationError("--proxy-password", why);
    if (!ports.unprotect) why = "this program cannot unprotect it";
    if (!ports.unprotect || !ports.unprotect(blob, &o->proxyPassword, &why)) {
      throw CLI::ValidationError(
          "--proxy-password",
          "cannot be unprotected (" + why + "): it was made on another machine or by another "
          "program, or is damaged; make the line again with zx_service.exe protect-password on "
          "this machine");
    }
    o->proxyPasswordGiven = true;
  }
  const ProxyBypass bypass = ProxyBypass::Parse(o->noProxy);
  if (bypass.ignored() != 0) {
    throw CLI::ValidationError("--no-proxy", std::to_string(bypass.ignored()) +
                                                 " of its entries name no host, address, block or pattern");
  }
  o->functions.content = FolderPath(ports.absolute, g.content);
  o->engine.folder = FolderPath(ports.absolute, g.downloads);
}

Command Exit(int code) {
  Command c;
  c.kind = Command::Kind::Exit;
  c.exitCode = code;
  return c;
}

// A message of CLI11 or of TakeGiven without the option it names first
// ("--memory-budget: Value 8 not in range 16 to 1024"): the key says that.
std::string WithoutOptionName(const std::string& message, const std::string& key) {
  for (const std::string& lead : {"--" + key + ": ", std::string("folder: ")}) {
    if (message.compare(0, lead.size(), lead) == 0) return message.substr(lead.size());
  }
  return message;
}

// Each key of a config file on its own, as the command line's options read
// it (CLI11's checks, then TakeGiven's); the first problem, or empty.
std::string CheckKey(const CLI::App& app, const ConfigKey& key, const CommandLinePorts& ports) {
  const std::string place = "line " + std::to_string(key.line) + ", key \"" + key.key + "\": ";
  const CLI::Option* option = app.get_option_no_throw("--" + key.key);
  if (option == nullptr || key.key.find('.') != std::string::npos)
    return place + "no such key (the keys are the options of zx_service.exe --help, without --)";
  if (!option->get_configurable() || option == app.get_help_ptr())
    return place + "cannot be given in a config file";
  auto alone = std::make_unique<Reading>(nullptr);
  alone->app.config_formatter(std::make_shared<KeysConfig>(std::vector<ConfigKey>{key}));
  try {
    std::istringstream none;
    alone->app.parse_from_stream(none);
    TakeGiven(alone->given, ports, &alone->command.serve);
  } catch (const CLI::ParseError& e) {
    return place + WithoutOptionName(e.what(), key.key);
  }
  if (!alone->command.serve.proxy.password.empty()) {
    return place + "a password in clear in the file: give the user only (http://USER@HOST:PORT) "
                   "and its password protected, as the line that zx_service.exe protect-password "
                   "prints (proxy-password = \"dpapi:...\")";
  }
  return std::string();
}

bool ReadWithStream(const std::string& path, std::string* text, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = strerror(errno);
    return false;
  }
  char piece[4096];
  text->clear();
  while (in.read(piece, sizeof(piece)) || in.gcount() > 0) text->append(piece, static_cast<size_t>(in.gcount()));
  if (in.bad()) {  // a folder, say
    *why = strerror(errno);
    return false;
  }
  return true;
}

bool IsGiven(const CLI::Option* o) { return o != nullptr && o->count() > 0; }

// A flag's value: given (on the command line, or true in the file), and
// not given as false.
bool FlagOn(const CLI::Option* o) {
  if (o->count() == 0) return false;
  const std::string v = o->results().back();
  return !(v == "false" || v == "0" || v == "-1" || v == "off" || v == "no");
}

// A setting's value as a config file would give it: the values it was
// given, else its default.
std::string ValueText(const CLI::Option* o) {
  const bool list = o->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
  std::vector<std::string> values = o->count() > 0 ? o->results() : std::vector<std::string>{};
  if (o->count() == 0 && !list) values.push_back(o->get_default_str());
  if (o->get_expected_min() == 0) return FlagOn(o) ? "true" : "false";
  if (!list) return ConfigValueText(values.empty() ? std::string() : values.front());
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : ", ") + ConfigValueText(values[i]);
  return text + "]";
}

// The registered command line of install: "service --name NAME", each
// option given here with its values (paths made absolute), and where
// there is no config file the folders and log the service would otherwise
// look for in the system folder.
bool InstallArguments(const Reading& first, const Reading& final, const std::string& configFile,
                      const AbsoluteFolder& absolute, std::vector<std::string>* arguments,
                      std::string* problem) {
  const ControlRequest& c = final.command.control;
  *arguments = {"service", "--name", c.name};
  if (!configFile.empty()) arguments->insert(arguments->end(), {"--config", configFile});
  for (const CLI::Option* o : first.ServeOptions()) {
    if (!IsGiven(o)) continue;
    const std::string key = KeyOf(o);
    if (key == "proxy" && !final.command.serve.proxy.password.empty()) {
      *problem = "--proxy: a password on the service's command line can be read by whoever may query "
                 "the service: give --proxy the user only (http://USER@HOST:PORT) and the password "
                 "in the config file, as the line zx_service.exe protect-password prints "
                 "(proxy-password = \"dpapi:...\")";
      return false;
    }
    if (key == "proxy-password") {
      *problem = "--proxy-password: the service's command line can be read by whoever may query the "
                 "service, and a password protected for this machine can be unprotected by any of "
                 "its processes: give proxy-password in the config file (--config), which only the "
                 "administrators and the service should read";
      return false;
    }
    if (key == "from-host-block") {
      *problem = "--from-host-block: a service the control manager starts inherits no host block; "
                 "give --pipe-id and --suffix";
      return false;
    }
    if (o->get_expected_min() == 0) {
      if (FlagOn(o)) arguments->push_back("--" + key);
      continue;
    }
    for (const std::string& value : o->results()) {
      std::string v = value;
      if (kPathKeys.count(key) != 0 && !absolute(value, &v)) {
        *problem = "--" + key + ": cannot use \"" + value + "\"";
        return false;
      }
      arguments->insert(arguments->end(), {"--" + key, v});
    }
  }
  if (configFile.empty()) {
    const ServiceOptions& o = final.command.serve;
    const auto pin = [&](const char* key, const std::string& value) {
      if (!IsGiven(first.app.get_option_no_throw(std::string("--") + key)))
        arguments->insert(arguments->end(), {std::string("--") + key, value});
    };
    pin("content", o.functions.content.substr(0, o.functions.content.size() - 1));
    pin("downloads", o.engine.folder.substr(0, o.engine.folder.size() - 1));
    std::string log;
    if (!absolute(c.name + ".log", &log)) log = c.name + ".log";
    pin("log", log);
  }
  return true;
}

// The value after `option` ("--name X" or "--name=X"); empty when none.
std::string ValueAfter(int argc, const char* const* argv, const std::string& option) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == option && i + 1 < argc) return argv[i + 1];
    if (a.compare(0, option.size() + 1, option + "=") == 0) return a.substr(option.size() + 1);
  }
  return std::string();
}

}  // namespace

Command ReadCommandLine(int argc, const char* const* argv, const CommandLinePorts& ports,
                        std::ostream& out, std::ostream& err) {
  using Kind = Command::Kind;
  std::string configFile;
  std::vector<ConfigKey> keys;
  // A mistake stops the program with `code`. A service the control manager
  // started still reports it, in the log it would have written: the one
  // its command line or its config file names, else NAME.log beside the
  // config file.
  const auto fail = [&](int code) {
    Command c = Exit(code);
    if (argc < 2 || std::string(argv[1]) != "service") return c;
    const std::string name = ValueAfter(argc, argv, "--name");
    if (!name.empty()) c.control.name = name;
    std::string log = ValueAfter(argc, argv, "--log");
    for (const ConfigKey& k : keys) {
      if (log.empty() && k.key == "log" && !k.values.empty()) log = k.values.front();
    }
    if (log.empty() && !configFile.empty()) log = FolderOfFile(configFile) + c.control.name + ".log";
    if (!log.empty() && !ports.absolute(log, &c.serve.logFile)) c.serve.logFile = log;
    return c;
  };
  // The command line alone: its mistakes, what it gives, the config file.
  auto first = std::make_unique<Reading>(nullptr);
  try {
    first->app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help is 0; every mistake in the options is 2.
    return fail(first->app.exit(e, out, err) == 0 ? 0 : 2);
  }
  const Kind kind = first->KindParsed();
  if (kind == Kind::ProtectPassword) {
    if (!first->protectPassword->remaining().empty()) {
      err << "zx_service: protect-password takes nothing after it: it reads the password from "
             "standard input, never from the command line (which other programs can read)\n";
      return Exit(2);
    }
    Command c;
    c.kind = kind;
    return c;
  }
  if (kind == Kind::Stop || kind == Kind::Uninstall || kind == Kind::Start || kind == Kind::Status) {
    Command c = first->command;
    c.kind = kind;
    c.control.nameGiven = IsGiven(first->Verb()->get_option_no_throw("--name"));
    if (kind == Kind::Stop || kind == Kind::Status) {
      try {
        c.serve.pipeId = ParsePipeId(first->given.verbPipeId);
      } catch (const CLI::ParseError& e) {
        return fail(first->app.exit(e, out, err) == 0 ? 0 : 2);
      }
      c.serve.suffix = first->given.verbSuffix;
    }
    return c;
  }

  // The config file: each key where it stands, each checked on its own.
  if (!first->given.config.empty()) {
    const std::string& given = first->given.config;
    std::string text, why;
    if (!ports.absolute(given, &configFile)) {
      err << "zx_service: config file " << given << ": cannot use that path\n";
      return fail(2);
    }
    const auto read = ports.readFile ? ports.readFile : ReadWithStream;
    if (!read(configFile, &text, &why)) {
      err << "zx_service: config file " << configFile << ": cannot be read: " << why << "\n";
      return fail(2);
    }
    const ConfigText file = ReadConfigText(text, FolderOfFile(configFile), kPathKeys);
    keys = file.keys;
    std::string problem = file.problem;
    for (size_t i = 0; problem.empty() && i < file.keys.size(); ++i)
      problem = CheckKey(first->app, file.keys[i], ports);
    if (!problem.empty()) {
      err << "zx_service: config file " << configFile << ", " << problem << "\n";
      return fail(2);
    }
  }

  // Both together: the command line wins.
  auto final = std::make_unique<Reading>(&keys);
  try {
    final->app.parse(argc, argv);
    // Folders given nowhere are the config file's folder's.
    const std::string base = FolderOfFile(configFile);
    if (!base.empty()) {
      if (!IsGiven(final->app.get_option_no_throw("--content"))) final->given.content = base + "content";
      if (!IsGiven(final->app.get_option_no_throw("--downloads")))
        final->given.downloads = base + "downloads";
    }
    TakeGiven(final->given, ports, &final->command.serve);
  } catch (const CLI::ParseError& e) {
    return fail(final->app.exit(e, out, err) == 0 ? 0 : 2);
  }
  Command c = final->command;
  c.kind = kind;
  c.configFile = configFile;
  if (c.serve.proxyPasswordGiven && c.serve.proxy.user.empty()) {
    // Whose password: --proxy names no user.
    std::string place = "--proxy-password: ";
    if (!IsGiven(first->app.get_option_no_throw("--proxy-password"))) {
      for (const ConfigKey& k : keys) {
        if (k.key == "proxy-password")
          place = "config file " + configFile + ", line " + std::to_string(k.line) + ", key \"proxy-password\": ";
      }
    }
    err << "zx_service: " << place << "a password for no one: "
        << (c.serve.proxyGiven ? "the proxy (--proxy, or the key proxy) names no user"
                               : "no proxy is given (--proxy, or the key proxy)")
        << "; give it as http://USER@HOST:PORT\n";
    return fail(2);
  }
  c.control.nameGiven = kind == Kind::Install || kind == Kind::RunService
                            ? IsGiven(final->Verb()->get_option_no_throw("--name"))
                            : false;
  const std::string problem = ServiceNameProblem(c.control.name);
  if ((kind == Kind::Install || kind == Kind::RunService) && !problem.empty()) {
    err << "zx_service: --name: " << problem << "\n";
    return fail(2);
  }
  if (kind == Kind::RunService) {
    // One service for every user of the machine: each may use the pipe,
    // and each user's files go to a folder of their own.
    c.serve.engine.userFolders = true;
    c.serve.allow.push_back(kAuthenticatedUsersSid);
  }
  if (kind == Kind::RunService && c.serve.logFile.empty()) {
    // A service has no console: its lines go to NAME.log beside its config file.
    const std::string base = FolderOfFile(configFile);
    if (base.empty() || !ports.absolute(base + c.control.name + ".log", &c.serve.logFile))
      c.serve.logFile = c.control.name + ".log";
  }
  if (kind == Kind::Install) {
    c.control.autoStart = final->given.start == "auto";
    std::string account, why;
    if (!ServiceAccount(c.control.account, c.control.name, &account, &why)) {
      err << "zx_service: install --account " << c.control.account << ": " << why << "\n";
      return Exit(2);
    }
    c.control.account = account;
    if (!InstallArguments(*first, *final, configFile, ports.absolute, &c.control.arguments, &why)) {
      err << "zx_service: install: " << why << "\n";
      return Exit(2);
    }
  }
  if (kind == Kind::Config) {
    for (const CLI::Option* o : final->ServeOptions()) {
      Setting s{KeyOf(o), ValueText(o), "default"};
      if (IsGiven(first->app.get_option_no_throw(o->get_name()))) {
        s.source = "command line";
      } else {
        for (const ConfigKey& k : keys) {
          if (k.key == s.key) s.source = configFile + " line " + std::to_string(k.line);
        }
      }
      // The folders as the service takes them: absolute; a proxy never with
      // its password, a protected password never at all.
      if (s.key == "proxy" && c.serve.proxyGiven) s.value = ConfigValueText(ProxyDisplay(c.serve.proxy));
      if (s.key == "proxy-password" && c.serve.proxyPasswordGiven) s.value = ConfigValueText("***");
      if (s.key == "content") s.value = ConfigValueText(c.serve.functions.content);
      if (s.key == "downloads") s.value = ConfigValueText(c.serve.engine.folder);
      c.settings.push_back(s);
    }
  }
  return c;
}

Command ReadCommandLine(int argc, const char* const* argv, const AbsoluteFolder& absoluteFolder,
                        std::ostream& out, std::ostream& err) {
  CommandLinePorts ports;
  ports.absolute = absoluteFolder;
  return ReadCommandLine(argc, argv, ports, out, err);
}

std::vector<std::string> SettingsLines(const std::string& configFile,
                                       const std::vector<Setting>& settings) {
  std::vector<std::string> lines;
  lines.push_back(configFile.empty() ? "# no config file" : "# config file " + configFile);
  size_t width = 0;
  for (const Setting& s : settings) width = std::max(width, s.key.size() + 3 + s.value.size());
  for (const Setting& s : settings) {
    std::string line = s.key + " = " + s.value;
    line.append(width + 2 - line.size(), ' ');
    lines.push_back(line + "# " + s.source);
  }
  return lines;
}

ProxyServer ProxyWithPassword(const ServiceOptions& o, const char* environment) {
  ProxyServer proxy = o.proxy;
  if (proxy.user.empty() || !proxy.password.empty()) return proxy;
  if (o.proxyPasswordGiven) {
    proxy.password = o.proxyPassword;
  } else if (environment != nullptr) {
    proxy.password = environment;
  }
  return proxy;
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
