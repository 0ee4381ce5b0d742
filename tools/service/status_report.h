// What `zx_service.exe status` shows: the service's own figures and each
// download of the caller, as the status channel sends them (JSON), read
// back on the other side, and put together with the control manager's view
// (service_control_rules.h) as text lines (for `--watch` too), or JSON.
// Pure code: the service fills a StatusSnapshot, the channel carries
// StatusToJson's line, `status` reads it with StatusFromJson.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "service/engine/download_engine.h"
#include "service/service_control_rules.h"

namespace zxservice {

enum class DownloadState { kQueued, kConnecting, kRunning, kWaitingToRetry, kEnded };
// "queued", "connecting", "running", "waiting to retry", "ended".
const char* DownloadStateName(DownloadState state);
bool ParseDownloadState(const std::string& name, DownloadState* state);

struct DownloadStatus {
  uint32_t number = 0;
  std::string url;                 // as asked
  std::string file;                // the final file's name, once it has one
  DownloadState state = DownloadState::kQueued;
  uint32_t ahead = 0;              // queued: downloads before it in the queue
  uint64_t bytes = 0;              // so far (on disk, with a resumed part)
  bool totalKnown = false;
  uint64_t total = 0;              // the whole file, when its server said
  double bytesPerSecond = -1;      // -1: not known yet
  int64_t secondsLeft = -1;        // -1: not known
  uint32_t attempt = 0;            // from 1; 0 while queued
  uint32_t attempts = 0;           // at most
  uint32_t retryInMs = 0;          // waiting to retry: the next attempt starts then
  uint32_t value = 0;              // ended: the function-11 value
};

struct ServiceFigures {
  uint64_t uptimeMs = 0;
  uint32_t processId = 0;
  uint64_t bytesWritten = 0;       // by downloads, since the start
  uint32_t connectionsOpen = 0;
  uint64_t connections = 0;        // served since the start
  uint32_t running = 0;            // downloads running (their turns)
  uint32_t queued = 0;
  uint32_t maxDownloads = 0;
  uint32_t maxQueued = 0;
  uint64_t budgetUsed = 0;         // bytes of the memory budget in use
  uint64_t budgetLimit = 0;
};

struct StatusSnapshot {
  ServiceFigures figures;
  std::vector<DownloadStatus> downloads;
};

// The channel's answer, and reading it back: false, with what is wrong, for
// anything but what StatusToJson writes (a field missing or of another
// type, an unknown state, more than kStatusDownloadsMax downloads).
constexpr size_t kStatusDownloadsMax = 200000;
nlohmann::ordered_json StatusToJson(const StatusSnapshot& snapshot);
bool StatusFromJson(const nlohmann::json& json, StatusSnapshot* snapshot, std::string* problem);

// The status channel of the service on a pipe id and suffix
// (\\.\pipe\zx_service_status_<id as %08X>_<suffix>): a pipe the library
// never opens; empty when the suffix is no plain name under 64 bytes.
std::string StatusPipeName(uint32_t pipeId, const std::string& suffix);

// The channel's exchange: a request frame of this function and no body,
// answered by a frame of the same function whose body is StatusToJson's
// text (at most kStatusReplyMax bytes).
constexpr int32_t kStatusAsk = 1;
constexpr uint32_t kStatusReplyMax = 64u << 20;

// A download of the engine as the channel shows it (its time left
// reckoned; the final file's name once it is whole).
DownloadStatus StatusOf(const DownloadProgress& progress);

// The order `status` lists downloads in: running ones, connecting ones and
// those waiting to retry (by number), then the queue in its order, then
// ended ones, newest first.
void SortForStatus(std::vector<DownloadStatus>* downloads);

// One download as a line:
//   "#12  running     45.2 MiB of 100 MiB  45%  2.10 MiB/s  0:26 left  attempt 1 of 6  http://..."
// (URL and file name with their control characters written out).
std::string DownloadLine(const DownloadStatus& d);

// What `status` shows, every part that is there: the control manager's
// lines for the service `name` when it is registered (or --name was given),
// then, when the channel answered, the pipe's figures and at most
// `maxDownloadLines` downloads (then how many more), or that no service
// answers on `pipe`.
struct StatusView {
  std::string name;
  bool nameGiven = false;
  ServiceState scm;
  std::string pipe;
  bool answered = false;
  StatusSnapshot snapshot;
};
std::vector<std::string> StatusLines(const StatusView& view, size_t maxDownloadLines);
// The same as JSON: {"service": {...}, "pipe": ..., "answered": ..., and
// when it answered "figures" and "downloads"}.
nlohmann::ordered_json StatusJson(const StatusView& view);

// A frame of `status --watch` where the output is no console: the lines
// and an empty line after them, below the last frame. On a console the
// lines are redrawn in place instead (console_board.h).
std::string WatchFrame(const std::vector<std::string>& lines);

}  // namespace zxservice
