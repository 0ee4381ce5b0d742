// What zx_service.exe is asked to do: its command line, read by CLI11 into
// the options of each of its rooms (the function handlers', the engine's,
// the fault modes), or the stop of a running service. Pure code, tested
// natively (tests/native/service/options_test.cpp).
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

namespace zxservice {

struct ServiceOptions {
  uint32_t pipeId = kDefaultPipeId;
  std::string suffix = kDefaultSuffix;
  bool fromHostBlock = false;  // --from-host-block: pipe id and suffix from VELDAWEB_SHARE's block
  bool quiet = false;
  std::string logFile;
  std::string caFile;  // --ca-file: PEM certificates trusted for https://, besides the system's
  // --proxy: the proxy of both schemes (else the user's system settings);
  // a password the URL does not give comes from ZX_PROXY_PASSWORD (the service's start).
  bool proxyGiven = false;
  ProxyServer proxy;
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

struct Command {
  enum class Kind {
    Serve,  // serve: `serve`
    Stop,   // zx_service.exe stop: the service of `serve.pipeId` and `serve.suffix`
    Exit,   // --help, or a mistake in the options: `exitCode` (0 or 2), the text printed
  };
  Kind kind = Kind::Exit;
  ServiceOptions serve;
  int exitCode = 0;
};

// Makes a folder absolute (GetFullPathNameA in the service); false when it cannot.
using AbsoluteFolder = std::function<bool(const std::string& folder, std::string* absolute)>;

// Reads the command line. The content and download folders come back
// absolute and ending in "\"; the help and the mistakes go to `out` and
// `err`.
Command ReadCommandLine(int argc, const char* const* argv, const AbsoluteFolder& absoluteFolder,
                        std::ostream& out, std::ostream& err);

// The pipe of a pipe id and suffix (\\.\pipe\VELDA_FIFDL_PIPE_<id>_<suffix>);
// empty when the suffix is no plain name under 64 bytes.
std::string PipeName(uint32_t pipeId, const std::string& suffix);

}  // namespace zxservice
