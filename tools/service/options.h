// What zx_service.exe is asked to do: its command line and its config file
// (--config, config_file.h), read by CLI11 into the options of each of its
// rooms (the function handlers', the engine's, the fault modes, the log),
// or one of its verbs: stop a running service, register it with the
// service control manager and control it there, show its status, print its
// settings, or run as the service the control manager started. Pure code,
// tested natively (tests/native/service/options_test.cpp,
// config_options_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "service/conventions.h"
#include "service/engine/download_engine.h"
#include "service/http/proxy_config.h"
#include "service/pipe/fault_options.h"
#include "service/pipe/function_handlers.h"
#include "service/rotating_log.h"
#include "service/service_control_rules.h"

namespace zxservice {

struct ServiceOptions {
  uint32_t pipeId = kDefaultPipeId;
  std::string suffix = kDefaultSuffix;
  bool fromHostBlock = false;  // --from-host-block: pipe id and suffix from VELDAWEB_SHARE's block
  bool quiet = false;
  std::string logFile;                          // --log: the rotating log (rotating_log.h)
  uint64_t logFileBytes = kLogFileBytesDefault;  // --log-size
  uint32_t logFiles = kLogFilesDefault;          // --log-files
  std::string caFile;  // --ca-file: PEM certificates trusted for https://, besides the system's
  // --proxy: the proxy of both schemes (else the user's system settings),
  // with the password its URL gives (on the command line only: a config
  // file's URL holds none). ProxyWithPassword gives it its password.
  bool proxyGiven = false;
  ProxyServer proxy;
  // --proxy-password, unprotected: the password of --proxy's user.
  bool proxyPasswordGiven = false;
  std::string proxyPassword;
  std::string noProxy;  // --no-proxy: hosts that go around any proxy (ProxyBypass)
  size_t budgetBytes = size_t{256} << 20;  // --memory-budget: every buffer a client can make it hold
  // --allow: users, groups, packages or integrity levels let in besides the
  // service's own user and SYSTEM (names as given, or SIDs; the service
  // resolves the names).
  std::vector<std::string> allow;
  size_t maxConnections = 4096;        // --max-connections
  uint32_t requestTimeoutMs = 10000;   // --request-timeout
  FunctionOptions functions;  // the content folder, the URL path, the fetches, --hang-wait
  EngineOptions engine;       // the download folder and the engine's bounds
  FaultOptions faults;
};

// One setting as `config` shows it: its key, its value as a config file
// would give it, and where it came from: "command line", "FILE line N" or
// "default".
struct Setting {
  std::string key;
  std::string value;
  std::string source;
};

// What the verbs of the service control manager are asked.
struct ControlRequest {
  std::string name = kDefaultServiceName;  // --name
  bool nameGiven = false;
  // install
  bool autoStart = true;           // --start auto (default) or demand
  std::string account;             // --account as given; empty: the service's own virtual account
  // The registered command line after the program: "service --name NAME"
  // and every option of the service that install was given, each path
  // made absolute (the service's current folder is the system's).
  std::vector<std::string> arguments;
  // status
  bool json = false;   // --json
  bool watch = false;  // --watch
};

struct Command {
  enum class Kind {
    Serve,       // serve: `serve`
    Stop,        // zx_service.exe stop: the service of `serve.pipeId` and `serve.suffix`, or `control.name`
    Exit,        // --help, or a mistake in the options: `exitCode` (0 or 2), the text printed
    Install,     // install: register `control` with the service control manager
    Uninstall,   // uninstall, start: of the service `control.name`
    Start,
    Status,      // status: the control manager's view of `control.name`, the status channel of `serve`'s pipe
    Config,      // config: print `settings`
    RunService,  // service: the program as the control manager starts it, serving `serve` as `control.name`
    ProtectPassword,  // protect-password: a password from standard input printed protected, as a config line
  };
  Kind kind = Kind::Exit;
  ServiceOptions serve;
  int exitCode = 0;
  ControlRequest control;
  std::string configFile;          // --config, absolute; empty: none
  std::vector<Setting> settings;   // Config: every key of the service, in --help's order
};

// Makes a path absolute (GetFullPathNameA in the service); false when it cannot.
using AbsoluteFolder = std::function<bool(const std::string& folder, std::string* absolute)>;

// The ports ReadCommandLine needs of the system.
struct CommandLinePorts {
  AbsoluteFolder absolute;  // also for files
  // Reads a whole file; false with the reason (in words) when it cannot.
  // Unset: std::ifstream.
  std::function<bool(const std::string& path, std::string* text, std::string* why)> readFile;
  // Undoes protect-password's protection of --proxy-password's data
  // (UnprotectPassword, proxy_password.h); false with the reason in words.
  // Unset: no protected password can be used.
  std::function<bool(const std::string& blob, std::string* password, std::string* why)> unprotect;
};

// Reads the command line, and the config file it names: a key of the file
// counts where the command line does not give its option. The content and
// download folders come back absolute and ending in "\"; the help and the
// mistakes go to `out` and `err` (a mistake in the config file as
// "zx_service: config file FILE, line N, key \"K\": WHAT", exit code 2).
Command ReadCommandLine(int argc, const char* const* argv, const CommandLinePorts& ports,
                        std::ostream& out, std::ostream& err);
Command ReadCommandLine(int argc, const char* const* argv, const AbsoluteFolder& absoluteFolder,
                        std::ostream& out, std::ostream& err);

// `config`'s lines: the config file, then "KEY = VALUE  # SOURCE" for each
// setting, aligned.
std::vector<std::string> SettingsLines(const std::string& configFile,
                                       const std::vector<Setting>& settings);

// --proxy's proxy with its user's password: the one its URL gives (the
// command line's), else --proxy-password's, else `environment`
// (ZX_PROXY_PASSWORD's value, null when it is not set).
ProxyServer ProxyWithPassword(const ServiceOptions& o, const char* environment);

// The pipe of a pipe id and suffix (\\.\pipe\VELDA_FIFDL_PIPE_<id>_<suffix>);
// empty when the suffix is no plain name under 64 bytes.
std::string PipeName(uint32_t pipeId, const std::string& suffix);


}  // namespace zxservice
