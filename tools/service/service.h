// The reference download service: what its parts share. The pipe server
// (tools/pipe_server, with the service's handler in pipe_handler.cpp) reads
// one request frame per connection and hands it to
// HandleRequest (functions.cpp), which answers through a Responder, at once or
// later (a download's outcome, an HTTP fetch); downloads.cpp runs the
// downloads, http_get.cpp talks HTTP.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "service/engine/download_engine.h"
#include "service/engine/memory_budget.h"
#include "service/http/http_get.h"
#include "service/pipe/reply_build.h"

namespace zxservice {

// The functions a fault option applies to: a set of numbers, or all.
struct FunctionSet {
  bool all = false;
  std::set<int32_t> functions;
  bool Has(int32_t f) const { return all || functions.count(f) != 0; }
  bool Empty() const { return !all && functions.empty(); }
};

struct ServiceOptions {
  uint32_t pipeId = 0;
  std::string suffix;
  std::string content;    // absolute, ends in "\"
  std::string downloads;  // absolute, ends in "\"
  std::string urlPath;    // initial URL path (function 1 replaces it)
  bool quiet = false;
  std::string logFile;
  // Bounds (tools/service/README.md, "Limits").
  MemoryBudget* budget = nullptr;  // every buffer a client can make the service hold
  DWORD stallMs = 30000;           // --stall-timeout: no byte from an HTTP server for this long
  uint32_t maxFetches = 8;         // --max-fetches: function-2/3 fetches running at once
  // The download engine (tools/service/README.md, "Downloads").
  uint32_t maxDownloads = 5;       // --max-downloads: downloads running at once; the rest queue
  uint32_t maxQueued = 10000;      // --max-queued: downloads waiting for a turn
  uint32_t retries = 5;            // --retries: attempts after the first, for a transient failure
  DWORD retryTimeMs = 300000;      // --retry-time: no attempt starts later than this after the first
  DWORD retryDelayMs = 1000;       // --retry-delay: the back-off's base (tools/service/retry_policy.h)
  uint32_t keepPartialHours = 168; // --keep-partial: a partial file nobody asks for goes after this
  std::string caFile;              // --ca-file: PEM certificates trusted for https://, besides the system's
  // Fault modes.
  std::vector<std::pair<FunctionSet, uint32_t>> delays;  // --delay F=MS
  uint32_t busyMs = 0;
  FunctionSet dropAfterRequest, dropMidReply, shortReply, overlongHeader;
  bool hangWait = false;
  uint32_t DelayFor(int32_t function) const {
    for (const auto& d : delays) {
      if (d.first.Has(function)) return d.second;
    }
    return 0;
  }
};

// Answers one request; called exactly once per request that is answered.
using Responder = std::function<void(Frame)>;

// One line to the console (unless --quiet) and to the --log file.
void LogLine(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));

// pipe/function_handlers.cpp
void InitFunctions(const ServiceOptions& options, HttpGetter get, DownloadEngine& engine);
void HandleRequest(uint32_t id, int32_t function, const std::vector<uint8_t>& body,
                   Responder respond);

// pipe_handler.cpp
bool StartPipeServer(const ServiceOptions& options, const char* pipeName);
// Lets the in-flight replies go out (bounded), then closes every connection.
void StopPipeServer();

}  // namespace zxservice
