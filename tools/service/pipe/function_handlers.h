// What the reference service does for each function number, and the one
// line it logs per request: the URL path (function 1), files from the
// content folder or, under the URL path, over HTTP (2, 3), the echo (6),
// greetings (8, 9), and the downloads the engine runs (10 to 14). Each
// request comes with its client (the process and its user, as the pipe
// server read them), for the rules that will say whose a download is.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/engine/download_engine.h"
#include "service/engine/log_sink.h"
#include "service/engine/memory_budget.h"
#include "service/http/http_get.h"
#include "service/pipe/fetch_pool.h"
#include "service/pipe/reply_build.h"

namespace zxpipe {
struct Request;
}

namespace zxservice {

struct FunctionOptions {
  std::string content;    // the content folder: absolute, ends in "\"
  std::string urlPath;    // the initial URL path (function 1 replaces it)
  MemoryBudget* budget = nullptr;  // images and echoes are counted in it
  uint32_t stallMs = 30000;  // --stall-timeout: no byte from an HTTP server for this long
  uint32_t maxFetches = 8;   // --max-fetches: function-2/3 fetches running at once
  bool hangWait = false;     // --hang-wait: function-11 waits are never answered
};

// Answers one request; called exactly once per request that is answered.
using Responder = std::function<void(Frame)>;

class FunctionHandlers {
 public:
  // `engine`, `get` and `log` must outlive the handlers (and their fetches).
  FunctionHandlers(const FunctionOptions& options, DownloadEngine& engine, HttpGetter get,
                   LogSink log);
  FunctionHandlers(const FunctionHandlers&) = delete;
  FunctionHandlers& operator=(const FunctionHandlers&) = delete;

  // Answers `request` through `respond`, at once or later (a download's
  // outcome, an HTTP fetch).
  void Handle(const zxpipe::Request& request, const std::vector<uint8_t>& body, Responder respond);

 private:
  class Fetch;

  std::string UrlPath();
  uint32_t ReadContentFile(const std::string& name, std::string* image, BudgetHold* held);
  void SetUrlPath(uint32_t id, const std::vector<uint8_t>& body, const Responder& respond);
  void GetFile(uint32_t id, int32_t function, const std::vector<uint8_t>& body,
               const Responder& respond);
  void RunFetch(const Fetch& fetch);
  void ConnectIo(uint32_t id, const std::vector<uint8_t>& body, const Responder& respond);
  void StartDownload(uint32_t id, const std::vector<uint8_t>& body, const Responder& respond);
  void WaitDownload(uint32_t id, const std::vector<uint8_t>& body, const Responder& respond);
  void CancelDownload(uint32_t id, const std::vector<uint8_t>& body, const Responder& respond);
  void GetDownloadFileName(uint32_t id, const std::vector<uint8_t>& body, const Responder& respond);

  const FunctionOptions options_;
  DownloadEngine& engine_;
  const HttpGetter get_;
  const LogSink log_;
  FetchPool fetches_;
  std::mutex urlLock_;
  std::string urlPath_;
  uint32_t urlKind_ = 0;
};

}  // namespace zxservice
