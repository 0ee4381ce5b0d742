// What the reference service does for each function number, and the one
// line it logs per request: the URL path (function 1), files from the
// content folder or, under the URL path, over HTTP (2, 3), the echo (6),
// greetings (8, 9), and the downloads the engine runs (10 to 14). Each
// request comes with its client (the process and its user, as the pipe
// server read them): the URL path a request uses is its own process's
// (client_rules.h), a download belongs to the user who started it
// (download_owner.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/engine/download_engine.h"
#include "service/engine/log_sink.h"
#include "service/engine/memory_budget.h"
#include "service/http/http_get.h"
#include "service/pipe/client_rules.h"
#include "service/pipe/fetch_pool.h"
#include "service/pipe/reply_build.h"

namespace zxpipe {
struct Request;
}

namespace zxservice {

struct FunctionOptions {
  std::string content;    // the content folder: absolute, ends in "\"
  // The content folder's path after links (GetFinalPathNameByHandle), for
  // the check that a file served lies inside it; empty: taken at start.
  std::wstring contentFinal;
  std::string urlPath;    // the default URL path (function 1 sets its caller's own)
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
  ~FunctionHandlers();
  FunctionHandlers(const FunctionHandlers&) = delete;
  FunctionHandlers& operator=(const FunctionHandlers&) = delete;

  // Answers `request` through `respond`, at once or later (a download's
  // outcome, an HTTP fetch).
  void Handle(const zxpipe::Request& request, const std::vector<uint8_t>& body, Responder respond);

 private:
  class Fetch;

  struct Watch;

  // The URL path that applies to a request of `r`'s client.
  std::string UrlPath(const zxpipe::Request& r);
  // Function 1's path kept for the client's process; false when there is no room.
  bool KeepUrlPath(const zxpipe::Request& r, const std::string& path, uint32_t kind);
  void ProcessEnded(uint32_t processId);
  // The content folder's path after links (FunctionOptions::contentFinal).
  std::wstring ContentFinal();
  uint32_t ReadContentFile(const std::string& name, std::string* image, BudgetHold* held);
  void SetUrlPath(const zxpipe::Request& r, const std::vector<uint8_t>& body, const Responder& respond);
  void GetFile(const zxpipe::Request& r, const std::vector<uint8_t>& body, const Responder& respond);
  void RunFetch(const Fetch& fetch);
  void ConnectIo(uint32_t id, const std::vector<uint8_t>& body, const Responder& respond);
  void StartDownload(const zxpipe::Request& r, const std::vector<uint8_t>& body,
                     const Responder& respond);
  void WaitDownload(const zxpipe::Request& r, const std::vector<uint8_t>& body,
                    const Responder& respond);
  void CancelDownload(const zxpipe::Request& r, const std::vector<uint8_t>& body,
                      const Responder& respond);
  void CancelAll(const zxpipe::Request& r, const Responder& respond);
  void GetDownloadFileName(const zxpipe::Request& r, const std::vector<uint8_t>& body,
                           const Responder& respond);

  FunctionOptions options_;
  DownloadEngine& engine_;
  const HttpGetter get_;
  const LogSink log_;
  FetchPool fetches_;
  std::mutex contentLock_;
  std::mutex urlLock_;
  ClientPaths paths_;
  std::map<uint32_t, Watch*> watches_;  // the processes whose end forgets their path
};

}  // namespace zxservice
