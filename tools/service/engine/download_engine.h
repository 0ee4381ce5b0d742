// The download engine: a table of every download since start, a queue of
// those waiting for their turn, and at most --max-downloads running, each on
// a download thread. A thread whose download ends takes the next queued
// one, or waits idle a while for one the queue hands it (a thread started
// per download costs about a millisecond under Wine). A running download
// writes a partial file in the download folder (partial_files.h: a name
// derived from its URL, and a sidecar with the URL and the validator of its
// bytes) through RunTransfer (download_transfer.h), and only a whole,
// flushed file is moved to its final name, named as the final URL after
// redirects names it. A function-11 wait is a waiter kept with its
// download, not a thread: it is answered when the download ends, or at
// once when it is cancelled. A cancel frees the download's turn at once,
// while its thread winds down by itself. An ended download keeps only its
// number, value and file path.
//
// An object with no globals: its HTTP GET, clock, threads, folder and log
// are given to it (engine_ports.h), so its rules are unit-tested natively.
// The service runs it on Win32's (win32_engine.h). Pure code.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/engine/download_naming.h"
#include "service/engine/download_numbers.h"
#include "service/engine/download_owner.h"
#include "service/engine/download_transfer.h"
#include "service/engine/engine_ports.h"
#include "service/engine/log_sink.h"
#include "service/engine/memory_budget.h"
#include "service/engine/partial_files.h"
#include "service/http/http_get.h"

namespace zxservice {

struct EngineOptions {
  std::string folder;              // the download folder: absolute, ends in "\"
  MemoryBudget* budget = nullptr;  // the download records are counted in it
  // tools/service/README.md, "Downloads" and "Limits".
  uint32_t stallMs = 30000;        // --stall-timeout: no byte from an HTTP server for this long
  uint32_t maxDownloads = 5;       // --max-downloads: downloads running at once; the rest queue
  uint32_t maxQueued = 10000;      // --max-queued: downloads waiting for a turn
  uint32_t retries = 5;            // --retries: attempts after the first, for a transient failure
  uint32_t retryTimeMs = 300000;   // --retry-time: no attempt starts later than this after the first
  uint32_t retryDelayMs = 1000;    // --retry-delay: the back-off's base (retry_policy.h)
  uint32_t keepPartialHours = 168; // --keep-partial: a partial file nobody asks for goes after this
  // --user-folders (always in service mode): a whole file goes to the folder
  // of its owner's user, named by the user's SID, in the download folder;
  // partial files, sidecars and the numbers stay in the download folder.
  bool userFolders = false;
  uint32_t keepEndedMs = 3600000;  // --keep-ended: an ended download's record is kept this long
  size_t keepEnded = 10000;        // and only the last this many ended ones
};

// What the engine is given (each must outlive it).
struct EnginePorts {
  HttpGetter get;
  DownloadFolder* folder = nullptr;
  SidecarSigner* signer = nullptr;  // null: no partial file is resumed
  LocalName localName;  // a file name as the folder writes it (download_naming.h); none: UTF-8
  EngineClock* clock = nullptr;
  EngineThreads* threads = nullptr;
  LogSink log;
};

struct StartOutcome {
  bool accepted;
  uint32_t number;
  std::string text;     // the URL when accepted, the reason when not
  bool queued = false;  // accepted, and waits for its turn
  size_t ahead = 0;     // downloads queued before it
};

// Where a download stands, as the service's status shows it.
enum class DownloadPhase {
  kQueued,          // waits for its turn
  kConnecting,      // its attempt asks, and no answer's head has come
  kRunning,         // its body comes
  kWaitingToRetry,  // an attempt failed; the next begins after a back-off
  kEnded,
};

struct DownloadProgress {
  uint32_t number = 0;
  std::string url;           // as asked (empty once an ended record gave it up)
  std::string path;          // the partial file while it runs, the final file once whole
  DownloadPhase phase = DownloadPhase::kQueued;
  size_t ahead = 0;          // queued: downloads before it
  uint64_t bytes = 0;        // in its file (with what a resume kept)
  bool totalKnown = false;
  uint64_t total = 0;        // the whole file, when its server said
  double bytesPerSecond = -1;  // over the last seconds; -1 not known
  uint32_t attempt = 0;      // the attempt under way (or the last one), from 1; 0 before the first
  uint32_t attempts = 0;     // at most (1 + --retries)
  uint32_t retryInMs = 0;    // waiting to retry: the next attempt begins then
  uint32_t value = 0;        // ended: the function-11 value
};

// The engine's own figures.
struct EngineFigures {
  uint64_t bytesWritten = 0;  // into partial files since the start
  size_t running = 0;         // downloads holding a turn
  size_t queued = 0;
  uint32_t maxDownloads = 0;
  uint32_t maxQueued = 0;
};

// Answered once with a function-11 status and, for kStatusEnded, the value.
using DownloadWaiter = std::function<void(uint32_t status, uint32_t value)>;

class DownloadEngine {
 public:
  DownloadEngine(const EngineOptions& options, EnginePorts ports);
  // Only once Stop has returned and no download thread runs any more.
  ~DownloadEngine();
  DownloadEngine(const DownloadEngine&) = delete;
  DownloadEngine& operator=(const DownloadEngine&) = delete;

  // Reads the numbers file of the download folder (numbers go on from the
  // last run's).
  void LoadNumbers();
  // Removes the partial files nobody can resume or ask for (PartialFiles::RemoveStale).
  void RemoveStalePartials();

  // `stayOn`: for a name under the URL path, the URL path (the download and
  // its redirects must stay on its server); empty for a full URL. The
  // download belongs to `owner`.
  StartOutcome Start(const std::string& url, const std::string& stayOn, const DownloadOwner& owner);
  // Answers `waiter` once download `number` has ended (at once when it
  // already has, or is unknown: also one `caller` may not touch).
  void Await(uint32_t number, const DownloadOwner& caller, DownloadWaiter waiter);
  // False: no such download running or queued (of a user `caller` may touch).
  bool Cancel(uint32_t number, const DownloadOwner& caller);
  // The running and the queued ones `caller`'s process started.
  void CancelAllOf(const DownloadOwner& caller);
  // The partial file while the download runs, the final file once it is
  // whole (of a download `caller` may touch).
  bool FilePath(uint32_t number, const DownloadOwner& caller, std::string* path);
  // Every download running or queued that `caller` may touch (its user's),
  // and the last `endedMax` of them that ended, as they stand now: running
  // ones by number, then the queue in its order, then the ended ones,
  // newest first.
  std::vector<DownloadProgress> Progress(const DownloadOwner& caller, size_t endedMax);
  EngineFigures Figures();

  // Drops the queue, cancels every running download (keeping partial files
  // that a later run can resume) and waits (bounded) for their threads.
  void Stop();

 private:
  struct Download;
  enum class Phase { Queued, Running, Ended };

  // A download thread: `d`, then the next ones, until none comes.
  void RunThread(Download* d);
  // One download from its thread taking it to its waiters' answer.
  void RunDownload(Download* d);
  // The value of a download that is refused before any file or request.
  uint32_t RefusalOf(const Download& d) const;
  // The download's transfer into its partial file, and the move of a whole
  // one to its final name (*finalName); the download's value.
  uint32_t TransferToFinalName(Download* d, PartialFiles::Lease* partial, TransferResult* t,
                               std::string* finalName, uint32_t* error);
  // After the transfer: a whole file flushed, closed and moved to its final
  // name (unless the download was cancelled meanwhile); the value.
  uint32_t KeepWholeFile(Download* d, PartialFiles::Lease* partial, const TransferResult& t,
                         std::string* finalName, uint32_t* error);
  void LogEnd(const Download& d, uint32_t value, const TransferResult& t,
              const std::string& finalPath, uint32_t error);

  // Called with the lock held.
  std::vector<DownloadWaiter> EndLocked(Download* d, uint32_t value);
  // No thread nor the queue holds `d` any more: once ended, its record may be retired.
  void LetGoLocked(Download* d);
  void RetireLocked();
  // The download `number` when `caller` may touch it; else null.
  Download* FindForLocked(uint32_t number, const DownloadOwner& caller);
  // Every download that is not ended and `which` says, cancelled.
  template <typename Which>
  void CancelWhere(Which which);
  void ShrinkLocked(Download* d);
  void RecountLocked(Download* d);
  bool CanStartLocked() const;
  void MarkRunningLocked(Download* d);
  std::vector<DownloadWaiter> PumpLocked();
  Download* NextForThreadLocked(std::unique_lock<std::mutex>& hold);
  Download* FindLocked(uint32_t number);
  void CancelLocked(Download* d, std::vector<DownloadWaiter>* waiters);
  // A step of `d`'s transfer (on its thread).
  void TakeProgress(Download* d, const TransferProgress& p);
  DownloadProgress ProgressLocked(Download* d, uint64_t nowMs);

  const EngineOptions options_;
  const EnginePorts ports_;
  PartialFiles partials_;
  std::mutex lock_;
  std::map<uint32_t, std::unique_ptr<Download>> downloads_;
  // Ended downloads no thread holds, in the order let go: when each ended, and its number.
  std::deque<std::pair<uint64_t, uint32_t>> ended_;
  // Ended downloads whose records still hold their URL (the latest
  // kEndedUrlsKept), oldest first.
  static constexpr size_t kEndedUrlsKept = 1000;
  std::deque<uint32_t> urlsKept_;
  std::deque<Download*> queue_;  // in the order asked
  size_t queued_ = 0;            // downloads waiting (not cancelled)
  size_t running_ = 0;           // downloads running and not cancelled: the turns in use
  size_t threads_ = 0;           // download threads alive (a cancelled one until it notices)
  std::condition_variable threadEnded_;
  size_t idle_ = 0;                // threads waiting for a download to be handed to them
  std::deque<Download*> handoff_;  // downloads handed to idle threads, not yet taken
  std::condition_variable work_;   // a download was handed off, or the engine stops
  bool stopping_ = false;
  uint64_t bytesWritten_ = 0;
  DownloadNumbers numbers_;
};

}  // namespace zxservice
