// The downloads: a table of every download since start, each running on a
// thread of its own (http_get.cpp) into the download folder. A function-11
// wait is a Responder kept with its download, not a thread: it is answered
// when the download ends, or at once when it is cancelled. A slot is a
// download that has not ended: a cancel frees it at once, while the thread
// winds down by itself. An ended download keeps only its number, value and
// file path.
#include <process.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "service/http_get.h"
#include "service/request_parse.h"
#include "service/service.h"
#include "wire/values.h"

namespace zxservice {
namespace {

constexpr size_t kMaxRunning = 64;
// Threads of cancelled downloads still winding down count here, not as slots.
constexpr size_t kMaxThreads = 2 * kMaxRunning;
constexpr uint64_t kMaxDownloadBytes = 1ull << 30;

struct Download {
  uint32_t number = 0;
  std::string url;     // given back when the download ends
  std::string stayOn;  // a name under the URL path: the URL path, whose server it must stay on
  size_t held = 0;     // bytes of the memory budget this record holds
  bool ended = false;
  uint32_t value = wire::kDownloadOk;
  std::string
      path;  // the file while it exists (from creation; cleared when a failed one is removed)
  HttpCancel cancel{false};
  std::vector<Responder> waiters;
};

struct Table {
  std::mutex lock;
  const ServiceOptions* options = nullptr;
  std::map<uint32_t, std::unique_ptr<Download>> downloads;
  uint32_t nextNumber = 1;
  size_t running = 0;  // downloads that have not ended: the slots in use
  size_t threads = 0;  // download threads still running (a cancelled one until it notices)
  std::condition_variable threadEnded;
  bool stopping = false;
};
Table g;

uint32_t ValueOf(HttpOutcome outcome) {
  switch (outcome) {
    case HttpOutcome::Ok:
      return wire::kDownloadOk;
    case HttpOutcome::BadUrl:
      return wire::kDownloadBadUrl;
    case HttpOutcome::ConnectFailed:
      return wire::kDownloadConnectFailed;
    case HttpOutcome::NotFound:
      return wire::kDownloadHttpNotFound;
    case HttpOutcome::Status:
      return wire::kDownloadHttpStatus;
    case HttpOutcome::Dropped:
      return wire::kDownloadDropped;
    case HttpOutcome::CutShort:
      return wire::kDownloadCutShort;
    case HttpOutcome::TooLarge:
      return wire::kDownloadTooLarge;
    case HttpOutcome::SinkFailed:
      return wire::kDownloadWriteFailed;
    case HttpOutcome::Cancelled:
      return wire::kDownloadCancelled;
    case HttpOutcome::Stalled:
      return wire::kDownloadStalled;
    case HttpOutcome::BadResponse:
      return wire::kDownloadBadResponse;
    case HttpOutcome::RedirectRefused:
      return wire::kDownloadRedirectRefused;
    case HttpOutcome::RangeMisfit:
      return wire::kDownloadBadResponse;
    case HttpOutcome::CertificateRefused:
      return wire::kDownloadCertificateRefused;
  }
  return wire::kDownloadConnectFailed;
}

// Ends `d` with `value` unless it has ended already; the waiters to answer
// are handed back (answered outside the lock). Called with the lock held.
std::vector<Responder> EndLocked(Download* d, uint32_t value) {
  if (d->ended) return {};
  d->ended = true;
  d->value = value;
  --g.running;
  std::vector<Responder> waiters;
  waiters.swap(d->waiters);
  return waiters;
}

size_t RecordBytes(const Download& d) {
  return sizeof(Download) + d.url.capacity() + d.stayOn.capacity() + d.path.capacity();
}

// The record keeps its number, value and path: the rest goes back. Called
// with the lock held, once the thread is done with the URL.
void ShrinkLocked(Download* d) {
  std::string().swap(d->url);
  std::string().swap(d->stayOn);
  std::vector<Responder>().swap(d->waiters);
  const size_t now = RecordBytes(*d);
  g.options->budget->Give(d->held);
  g.options->budget->Add(now);
  d->held = now;
}

void Answer(std::vector<Responder> waiters, uint32_t value) {
  for (Responder& w : waiters) w(WaitReply(wire::kStatusEnded, value));
}

// Creates the download's file, adding a suffix on a collision.
HANDLE CreateDownloadFile(const std::string& leaf, std::string* path) {
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    *path = g.options->downloads + CollisionName(leaf, attempt);
    // FILE_SHARE_DELETE: a stopping service can remove the file while this
    // thread still has it open.
    HANDLE file = CreateFileA(path->c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE && GetFileType(file) != FILE_TYPE_DISK) {
      // A device under a name the rule did not know: never written to, never removed.
      CloseHandle(file);
      SetLastError(ERROR_INVALID_NAME);
      path->clear();
      return INVALID_HANDLE_VALUE;
    }
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

void RunDownload(Download* d) {
  const std::string leaf = DownloadLeafName(d->url);
  uint32_t value = wire::kDownloadOk;
  HttpOutcome outcome = HttpOutcome::Ok;
  HANDLE file = INVALID_HANDLE_VALUE;
  std::string path;
  uint64_t received = 0;
  DWORD status = 0, error = 0;
  if (!HasUrlScheme(d->url)) {
    value = wire::kDownloadBadUrl;
  } else if (leaf.empty() || (!d->stayOn.empty() && !SameServer(d->stayOn, d->url))) {
    value = wire::kDownloadNameRefused;
  } else {
    HttpLimits limits;
    limits.maxBytes = kMaxDownloadBytes;
    limits.stallMs = g.options->stallMs;
    limits.stayOn = d->stayOn;
    bool deviceRefused = false;
    const HttpResult r = HttpGet(
        d->url, limits,
        [&](const HttpBody&) {
          file = CreateDownloadFile(leaf, &path);
          if (file == INVALID_HANDLE_VALUE) {
            deviceRefused = GetLastError() == ERROR_INVALID_NAME && path.empty();
            return false;
          }
          std::lock_guard<std::mutex> hold(g.lock);
          d->path = path;
          return true;
        },
        [&](const uint8_t* bytes, size_t length) {
          DWORD written = 0;
          return WriteFile(file, bytes, static_cast<DWORD>(length), &written, nullptr) &&
                 written == length;
        },
        &d->cancel);
    outcome = r.outcome;
    value = deviceRefused ? wire::kDownloadNameRefused : ValueOf(r.outcome);
    received = r.received;
    status = r.status;
    error = r.error;
  }
  if (file != INVALID_HANDLE_VALUE && !CloseHandle(file) && value == wire::kDownloadOk) {
    value = wire::kDownloadWriteFailed;
  }
  std::vector<Responder> waiters;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    // A cancel that came after the last byte still counts: the host was told.
    if (d->ended) value = d->value;
    if (value != wire::kDownloadOk) {
      if (file != INVALID_HANDLE_VALUE) DeleteFileA(path.c_str());
      d->path.clear();
    }
    waiters = EndLocked(d, value);
    ShrinkLocked(d);
  }
  if (value == wire::kDownloadOk) {
    LogLine("download %u ended: %s, %llu bytes, HTTP %lu -> value %u (%s)", d->number, path.c_str(),
            static_cast<unsigned long long>(received), status, value,
            wire::DownloadValueName(value));
  } else {
    LogLine("download %u ended: %s (HTTP %lu, %llu bytes, error %lu) -> value %u (%s)", d->number,
            HttpOutcomeText(outcome), status, static_cast<unsigned long long>(received), error,
            value, wire::DownloadValueName(value));
  }
  Answer(std::move(waiters), value);
}

unsigned __stdcall DownloadThread(void* d) {
  try {
    RunDownload(static_cast<Download*>(d));
  } catch (const std::exception& e) {
    // Out of memory beyond the budget's reckoning: the download fails, the service goes on.
    std::vector<Responder> waiters;
    {
      std::lock_guard<std::mutex> hold(g.lock);
      waiters = EndLocked(static_cast<Download*>(d), wire::kDownloadWriteFailed);
    }
    LogLine("download %u failed: %s", static_cast<Download*>(d)->number, e.what());
    Answer(std::move(waiters), wire::kDownloadWriteFailed);
  }
  std::lock_guard<std::mutex> hold(g.lock);
  --g.threads;
  g.threadEnded.notify_all();
  return 0;
}

Download* FindLocked(uint32_t number) {
  auto it = g.downloads.find(number);
  return it == g.downloads.end() ? nullptr : it->second.get();
}

}  // namespace

void InitDownloads(const ServiceOptions& options) {
  g.options = &options;
}

StartOutcome StartDownload(const std::string& url, const std::string& stayOn) {
  std::lock_guard<std::mutex> hold(g.lock);
  if (g.stopping) return {false, 0, "the service is stopping"};
  if (url.size() > kMaxUrlLength)
    return {false, 0, "URL longer than " + std::to_string(kMaxUrlLength) + " bytes"};
  if (g.running >= kMaxRunning || g.threads >= kMaxThreads)
    return {false, 0, "too many downloads running"};
  auto d = std::make_unique<Download>();
  d->url = url;
  d->stayOn = stayOn;
  // The record, and the reply that carries its URL back.
  const size_t cost = RecordBytes(*d) + url.size();
  if (!g.options->budget->Take(cost)) return {false, 0, "the service is at its memory budget"};
  d->held = cost;
  d->number = g.nextNumber++;
  Download* raw = d.get();
  HANDLE thread =
      reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, DownloadThread, raw, 0, nullptr));
  if (thread == nullptr) {
    g.options->budget->Give(cost);
    return {false, 0, "cannot start a download thread"};
  }
  CloseHandle(thread);
  ++g.threads;
  ++g.running;
  g.downloads.emplace(raw->number, std::move(d));
  return {true, raw->number, url};
}

void AwaitDownload(uint32_t number, Responder respond) {
  std::unique_lock<std::mutex> hold(g.lock);
  Download* d = FindLocked(number);
  if (d == nullptr) {
    hold.unlock();
    respond(WaitReply(wire::kStatusUnknownDownload, 0));
  } else if (d->ended) {
    const uint32_t value = d->value;
    hold.unlock();
    respond(WaitReply(wire::kStatusEnded, value));
  } else {
    d->waiters.push_back(std::move(respond));
  }
}

bool CancelDownload(uint32_t number) {
  std::vector<Responder> waiters;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    Download* d = FindLocked(number);
    if (d == nullptr || d->ended) return false;
    d->cancel = true;
    waiters = EndLocked(d, wire::kDownloadCancelled);
  }
  Answer(std::move(waiters), wire::kDownloadCancelled);
  return true;
}

void CancelAllDownloads() {
  std::vector<Responder> waiters;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    for (auto& entry : g.downloads) {
      Download* d = entry.second.get();
      if (d->ended) continue;
      d->cancel = true;
      for (Responder& w : EndLocked(d, wire::kDownloadCancelled)) waiters.push_back(std::move(w));
    }
  }
  Answer(std::move(waiters), wire::kDownloadCancelled);
}

bool DownloadFilePath(uint32_t number, std::string* path) {
  std::lock_guard<std::mutex> hold(g.lock);
  Download* d = FindLocked(number);
  if (d == nullptr || d->path.empty()) return false;
  // A cancelled download's thread may not have removed its file yet.
  if (d->ended && d->value != wire::kDownloadOk) return false;
  *path = d->path;
  return true;
}

void StopDownloads() {
  {
    std::lock_guard<std::mutex> hold(g.lock);
    g.stopping = true;
  }
  CancelAllDownloads();
  // Threads see the cancel within a tenth of a second (https://: at the
  // next piece of body or WinHTTP's time-out); wait a while for them, then
  // remove the files of those still running (opened with FILE_SHARE_DELETE,
  // they go when their handle closes at the end of the process).
  std::unique_lock<std::mutex> hold(g.lock);
  g.threadEnded.wait_for(hold, std::chrono::seconds(5), [] { return g.threads == 0; });
  for (auto& entry : g.downloads) {
    Download* d = entry.second.get();
    if (d->value != wire::kDownloadOk && !d->path.empty()) {
      DeleteFileA(d->path.c_str());
      d->path.clear();
    }
  }
}

}  // namespace zxservice
