// The downloads: a table of every download since start, a queue of those
// waiting for their turn, and at most --max-downloads running, each on a
// download thread. A thread whose download ends takes the next queued one,
// or waits idle a while for one the queue hands it (a thread started per
// download costs about a millisecond under Wine). A running download
// writes a partial file in the download folder (download_files.h: a name
// derived from its URL, and a sidecar with the URL and the validator of its
// bytes) through RunTransfer (download_transfer.cpp), and only a whole,
// flushed file is renamed to its final name. A function-11 wait is a Responder kept with its download, not
// a thread: it is answered when the download ends, or at once when it is
// cancelled. A cancel frees the download's turn at once, while its thread
// winds down by itself. An ended download keeps only its number, value and
// file path.
#include <process.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "service/engine/download_files.h"
#include "service/engine/download_naming.h"
#include "service/engine/download_transfer.h"
#include "service/engine/retry_policy.h"
#include "service/http/http_get.h"
#include "service/service.h"
#include "wire/values.h"

namespace zxservice {
namespace {

// Threads of cancelled downloads still winding down, beyond the running ones.
constexpr size_t kMaxWindingDown = 64;
// How long a download thread with nothing to do waits for a download before it ends.
constexpr DWORD kIdleThreadMs = 10000;
// Address space reserved for a download thread's stack (the default is 2 MiB;
// WinHTTP and TLS run on it for https://).
constexpr unsigned kThreadStack = 1u << 20;
// Final names tried on collisions: the leaf, then stem-1.ext ... stem-999.ext.
constexpr unsigned kCollisionNames = 1000;
// Tries, 100 ms apart, of a move that another process's open handle refuses.
constexpr unsigned kSharingWaits = 50;

enum class Phase { Queued, Running, Ended };

struct Download {
  uint32_t number = 0;
  std::string url;     // given back when the download ends
  std::string stayOn;  // a name under the URL path: the URL path, whose server it must stay on
  size_t held = 0;     // bytes of the memory budget this record holds
  Phase phase = Phase::Queued;
  uint32_t value = wire::kDownloadOk;
  // The partial file while the download runs, the final file once it is
  // whole; empty while it waits and once a failed one's file is removed.
  std::string path;
  bool keepPartial = false;  // the service stops: the partial file stays for a later resume
  HttpCancel cancel{false};
  std::vector<Responder> waiters;
};

struct Table {
  std::mutex lock;
  const ServiceOptions* options = nullptr;
  HttpGetter get;
  std::map<uint32_t, std::unique_ptr<Download>> downloads;
  std::deque<Download*> queue;  // in the order asked; cancelled ones are skipped
  size_t queued = 0;            // downloads waiting (not cancelled)
  size_t running = 0;           // downloads running and not cancelled: the turns in use
  size_t threads = 0;           // download threads alive (a cancelled one until it notices)
  std::condition_variable threadEnded;
  size_t idle = 0;                // threads waiting for a download to be handed to them
  std::deque<Download*> handoff;  // downloads handed to idle threads, not yet taken
  std::condition_variable work;   // a download was handed off, or the service stops
  bool stopping = false;
  std::unique_ptr<NumberReserve> numbers;
  bool numbersUnsaved = false;        // the numbers file could not be written (logged once)
  std::set<std::string> partialsInUse;  // PartialBase of every running download
  HANDLE upkeepTimer = nullptr;
};
// Never destroyed: a download thread still winding down when the service
// exits (a stop waits for them only a few seconds) may use it to the end.
Table& g = *new Table;

uint32_t WriteValue(DWORD error) {
  return IsDiskFullError(error) ? wire::kDownloadDiskFull : wire::kDownloadWriteFailed;
}

// The value a download ends with after its transfer: the outcome's, as the
// table gives it; a failed write says whether the disk was full.
uint32_t TransferValue(const HttpResult& r) {
  return r.outcome == HttpOutcome::SinkFailed ? WriteValue(r.error)
                                               : RowOf(r.outcome).downloadValue;
}

std::string InFolder(const std::string& name) {
  return g.options->downloads + name;
}

// ---- Small files of the engine -------------------------------------------

bool ReadSmallFile(const std::string& path, std::string* text) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  char buffer[kMaxUrlLength + 1024];
  DWORD got = 0;
  const bool ok = GetFileType(f) == FILE_TYPE_DISK &&
                  ReadFile(f, buffer, sizeof(buffer), &got, nullptr) && got < sizeof(buffer);
  CloseHandle(f);
  if (ok) text->assign(buffer, got);
  return ok;
}

// Writes `text` to `path` and flushes it to the disk.
bool WriteSmallFile(const std::string& path, const std::string& text) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
            written == text.size() && FlushFileBuffers(f);
  const DWORD error = GetLastError();
  ok = CloseHandle(f) && ok;
  if (!ok) SetLastError(error);
  return ok;
}

// ---- Download numbers -----------------------------------------------------

// Reserves the next block of numbers in the numbers file: written whole
// under another name, flushed, then put in place, so the file always holds
// a whole value at least as high as any number handed out.
void ReserveBlockLocked() {
  const std::string path = InFolder(kNumbersFile);
  const std::string fresh = path + ".new";
  const uint32_t end = g.numbers->BlockEnd();
  const bool ok = WriteSmallFile(fresh, NumbersText(end)) &&
                  MoveFileExA(fresh.c_str(), path.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok && !g.numbersUnsaved) {
    g.numbersUnsaved = true;
    LogLine("cannot keep the download numbers in %s (error %lu): after a restart, numbers may "
            "name other downloads",
            path.c_str(), GetLastError());
  }
  g.numbers->BlockWritten();
}

void LoadNumbers() {
  std::string text;
  uint32_t first = 1;
  const std::string path = InFolder(kNumbersFile);
  if (ReadSmallFile(path, &text) && !ParseNumbers(text, &first)) {
    LogLine("%s is not a numbers file: download numbers start at 1", path.c_str());
  }
  g.numbers = std::make_unique<NumberReserve>(first);
}

// ---- Partial files ---------------------------------------------------------

// Calls `each(kind, base, data)` for every file of the engine (a partial
// file or a sidecar, not a folder) in the download folder that `pattern`
// matches.
template <typename Each>
void ForEachEngineFile(const std::string& pattern, Each each) {
  WIN32_FIND_DATAA data;
  const HANDLE search = FindFirstFileA(InFolder(pattern).c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::string base;
    const EngineFile kind = ClassifyEngineFile(data.cFileName, &base);
    if (kind != EngineFile::None && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      each(kind, base, data);
  } while (FindNextFileA(search, &data));
  FindClose(search);
}

void Unclaim(const std::string& base);

// The partial file a download holds. A download ends by closing it and
// giving its slot back itself; the destructor does both only where that
// was cut short (an exception).
struct Partial {
  Partial() = default;
  Partial(const Partial&) = delete;
  Partial& operator=(const Partial&) = delete;
  ~Partial() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!base.empty()) Unclaim(base);
  }
  std::string base;  // PartialBase; empty when none was taken (or given back)
  HANDLE file = INVALID_HANDLE_VALUE;
  uint64_t have = 0;
  std::string validator;
  std::string Path() const { return InFolder(base + kPartialSuffix); }
  std::string SidecarPath() const { return InFolder(base + kSidecarSuffix); }
};

// The sidecar of `base` and what it says; false when there is none that is whole.
bool ReadSidecar(const std::string& base, std::string* url, std::string* validator) {
  std::string text;
  return ReadSmallFile(InFolder(base + kSidecarSuffix), &text) &&
         ParseSidecar(text, url, validator);
}

bool Claim(const std::string& base) {
  std::lock_guard<std::mutex> hold(g.lock);
  return g.partialsInUse.insert(base).second;
}

void Unclaim(const std::string& base) {
  std::lock_guard<std::mutex> hold(g.lock);
  g.partialsInUse.erase(base);
}

// Opens the partial file for `url`: the one an earlier run left (with a
// sidecar of the same URL: its bytes may be kept), else a fresh one in a
// slot no running download of the same URL holds. False with the error set
// when none can be opened.
bool OpenPartial(const std::string& url, Partial* p) {
  // The slots of this URL's hash that hold a file of the engine, in one look
  // at the folder: a sidecar is read only where there is one.
  std::set<std::string> present;
  ForEachEngineFile(PartialPattern(url), [&](EngineFile, const std::string& base,
                                             const WIN32_FIND_DATAA&) { present.insert(base); });
  // First pass: a partial file of this URL to resume; second: any free slot
  // whose sidecar (if any) is not another URL's.
  for (int pass = 0; pass < 2; ++pass) {
    for (unsigned slot = 0; slot < kPartialSlots; ++slot) {
      const std::string base = PartialBase(url, slot);
      const bool there = present.count(base) != 0;
      if (pass == 0 && !there) continue;
      if (!Claim(base)) continue;
      std::string sideUrl, validator;
      const bool sidecar = there && ReadSidecar(base, &sideUrl, &validator);
      const bool resumable = sidecar && sideUrl == url && UsableValidator(validator) &&
                             GetFileAttributesA(InFolder(base + kPartialSuffix).c_str()) !=
                                 INVALID_FILE_ATTRIBUTES;
      if ((pass == 0 && !resumable) || (pass == 1 && sidecar && sideUrl != url)) {
        Unclaim(base);
        continue;
      }
      p->base = base;
      p->file = CreateFileA(p->Path().c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
      if (p->file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        Unclaim(base);
        p->base.clear();
        // Held by another process (a second service on this folder): try the next slot.
        if (error == ERROR_SHARING_VIOLATION) continue;
        SetLastError(error);
        return false;
      }
      LARGE_INTEGER size{};
      if (GetFileType(p->file) != FILE_TYPE_DISK || !GetFileSizeEx(p->file, &size)) {
        CloseHandle(p->file);
        p->file = INVALID_HANDLE_VALUE;
        Unclaim(base);
        p->base.clear();
        SetLastError(ERROR_INVALID_NAME);
        return false;
      }
      if (resumable && size.QuadPart > 0) {
        p->have = static_cast<uint64_t>(size.QuadPart);
        p->validator = validator;
      } else if (sidecar) {
        DeleteFileA(p->SidecarPath().c_str());
      }
      return true;
    }
  }
  SetLastError(ERROR_TOO_MANY_OPEN_FILES);
  return false;
}

// Moves the whole file to its final name: the leaf, or on a collision the
// next free of stem-1.ext, stem-2.ext, ... (a move never replaces a file,
// so two downloads never take the same name). The final path, or empty
// with the error set.
std::string MoveToFinalName(const std::string& from, const std::string& leaf) {
  // A reader that opened the partial file without FILE_SHARE_DELETE holds
  // the move up: it is tried again for a few seconds.
  unsigned sharingWaits = 0;
  for (unsigned attempt = 0; attempt < kCollisionNames;) {
    const std::string to = InFolder(CollisionName(leaf, attempt));
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return to;
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION && ++sharingWaits < kSharingWaits) {
      Sleep(100);
      continue;
    }
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
      SetLastError(error);
      return std::string();
    }
    ++attempt;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return std::string();
}

// Removes the partial files nobody runs: those that cannot be resumed (no
// whole sidecar, or a sidecar without its file) at once, the others once
// they were last written --keep-partial hours ago.
void RemoveStalePartials() {
  struct Found {
    bool part = false, sidecar = false;
    FILETIME written{};
  };
  std::map<std::string, Found> found;
  ForEachEngineFile(".zx-*", [&](EngineFile kind, const std::string& base,
                                 const WIN32_FIND_DATAA& data) {
    Found& f = found[base];
    if (kind == EngineFile::Partial) {
      f.part = true;
      f.written = data.ftLastWriteTime;
    } else {
      f.sidecar = true;
    }
  });
  if (found.empty()) return;
  FILETIME nowFt;
  GetSystemTimeAsFileTime(&nowFt);
  const auto ticks = [](const FILETIME& t) {
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  };
  // Held throughout, so that no download takes a partial file while it goes.
  std::lock_guard<std::mutex> hold(g.lock);
  for (const auto& entry : found) {
    const std::string& base = entry.first;
    const Found& f = entry.second;
    if (g.partialsInUse.count(base) != 0) continue;
    std::string url, validator;
    const bool whole =
        f.sidecar && ReadSidecar(base, &url, &validator) && UsableValidator(validator);
    const int64_t age = (ticks(nowFt) - ticks(f.written)) / 10000000;
    const char* why = nullptr;
    if (!f.part) {
      why = "its partial file is gone";
    } else if (!whole) {
      why = "it cannot be resumed (no validator kept)";
    } else if (PartialExpired(age, g.options->keepPartialHours)) {
      why = "not asked for again within --keep-partial";
    }
    if (why == nullptr) continue;
    if (f.part) DeleteFileA(InFolder(base + kPartialSuffix).c_str());
    if (f.sidecar) DeleteFileA(InFolder(base + kSidecarSuffix).c_str());
    LogLine("partial file %s removed: %s%s%s", (base + (f.part ? kPartialSuffix : kSidecarSuffix)).c_str(),
            why, url.empty() ? "" : ", ", url.c_str());
  }
}

void CALLBACK UpkeepTick(void*, BOOLEAN) {
  RemoveStalePartials();
}

// ---- The table -------------------------------------------------------------

size_t RecordBytes(const Download& d) {
  return sizeof(Download) + d.url.capacity() + d.stayOn.capacity() + d.path.capacity();
}

// Ends `d` with `value` unless it has ended already; the waiters to answer
// are handed back (answered outside the lock). Called with the lock held.
std::vector<Responder> EndLocked(Download* d, uint32_t value) {
  if (d->phase == Phase::Ended) return {};
  if (d->phase == Phase::Running) --g.running;
  if (d->phase == Phase::Queued) --g.queued;
  d->phase = Phase::Ended;
  d->value = value;
  std::vector<Responder> waiters;
  waiters.swap(d->waiters);
  return waiters;
}

// The record keeps its number, value and path: the rest goes back. Called
// with the lock held, once no thread uses the URL.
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

unsigned __stdcall DownloadThread(void* d);

// True when a download asked now could start: a turn is free, and an idle
// thread or room for one more.
bool CanStartLocked() {
  return g.running < g.options->maxDownloads &&
         (g.idle > g.handoff.size() || g.threads < g.options->maxDownloads + kMaxWindingDown);
}

// The queued download `d` (taken off the queue) runs now.
void RunsLocked(Download* d) {
  --g.queued;
  d->phase = Phase::Running;
  ++g.running;
}

// Starts queued downloads while turns and threads are free: on an idle
// thread, else on a new one. A download whose thread cannot be started
// while none runs ends write-failed (its waiters are handed back);
// otherwise it waits for the next turn.
std::vector<Responder> PumpLocked() {
  std::vector<Responder> failed;
  while (!g.stopping && !g.queue.empty() && CanStartLocked()) {
    Download* d = g.queue.front();
    if (d->phase != Phase::Queued) {
      g.queue.pop_front();
      continue;
    }
    if (g.idle > g.handoff.size()) {
      g.queue.pop_front();
      RunsLocked(d);
      g.handoff.push_back(d);
      g.work.notify_one();
      continue;
    }
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, kThreadStack, DownloadThread, d, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (thread == nullptr) {
      if (g.threads != 0) break;
      g.queue.pop_front();
      LogLine("download %u failed: cannot start a download thread (error %lu)", d->number,
              GetLastError());
      for (Responder& w : EndLocked(d, wire::kDownloadWriteFailed)) failed.push_back(std::move(w));
      ShrinkLocked(d);
      continue;
    }
    CloseHandle(thread);
    g.queue.pop_front();
    RunsLocked(d);
    ++g.threads;
  }
  return failed;
}

// The download a thread whose download ended runs next: the first queued
// one while a turn is free, else one handed to it while it waits idle;
// null when it is to end (idle too long, or the service stops).
Download* NextForThreadLocked(std::unique_lock<std::mutex>& hold) {
  while (!g.stopping && !g.queue.empty() && g.running < g.options->maxDownloads) {
    Download* d = g.queue.front();
    g.queue.pop_front();
    if (d->phase != Phase::Queued) continue;
    RunsLocked(d);
    return d;
  }
  if (!g.stopping) {
    ++g.idle;
    g.work.wait_for(hold, std::chrono::milliseconds(kIdleThreadMs),
                    [] { return !g.handoff.empty() || g.stopping; });
    --g.idle;
  }
  // One handed off stays running (it was cancelled, if the service stops).
  if (g.handoff.empty()) return nullptr;
  Download* d = g.handoff.front();
  g.handoff.pop_front();
  return d;
}

void RunDownload(Download* d) {
  const std::string leaf = DownloadLeafName(d->url);
  uint32_t value = wire::kDownloadOk;
  TransferResult t;
  Partial partial;
  std::string finalPath;
  DWORD error = 0;
  if (!HasUrlScheme(d->url)) {
    value = wire::kDownloadBadUrl;
  } else if (leaf.empty() || (!d->stayOn.empty() && !SameServer(d->stayOn, d->url))) {
    value = wire::kDownloadNameRefused;
  } else if (d->cancel) {
    value = wire::kDownloadCancelled;  // before its thread took it up: no file, no request
  } else if (!OpenPartial(d->url, &partial)) {
    error = GetLastError();
    value = error == ERROR_INVALID_NAME ? wire::kDownloadNameRefused : WriteValue(error);
  } else {
    {
      std::lock_guard<std::mutex> hold(g.lock);
      d->path = partial.Path();
    }
    if (partial.have != 0) {
      LogLine("download %u resumes %s%s from byte %llu (validator %s)", d->number,
              partial.base.c_str(), kPartialSuffix, static_cast<unsigned long long>(partial.have),
              partial.validator.c_str());
    }
    TransferPlan plan;
    plan.get = g.get;
    plan.number = d->number;
    plan.url = d->url;
    plan.stayOn = d->stayOn;
    plan.file = partial.file;
    plan.have = partial.have;
    plan.validator = partial.validator;
    plan.stallMs = g.options->stallMs;
    plan.retries = g.options->retries;
    plan.retryTimeMs = g.options->retryTimeMs;
    plan.retryDelayMs = g.options->retryDelayMs;
    std::string kept = partial.validator;  // the validator the sidecar holds
    const std::string url = d->url;
    plan.onValidator = [&partial, &kept, url](const std::string& validator) {
      // Before the first byte: a killed service finds the sidecar of what the file holds.
      if (validator == kept) return;
      if (validator.empty()) {
        DeleteFileA(partial.SidecarPath().c_str());
      } else {
        WriteSmallFile(partial.SidecarPath(), SidecarText(url, validator));
      }
      kept = validator;
    };
    t = RunTransfer(plan, &d->cancel);
    value = TransferValue(t.last);
    error = t.last.error;
    std::string finalLeaf;
    if (value == wire::kDownloadOk) {
      // Named as the final URL after redirects names it, by the same rules.
      finalLeaf = DownloadLeafName(t.finalUrl.empty() ? d->url : t.finalUrl);
      if (finalLeaf.empty()) {
        value = wire::kDownloadNameRefused;
      } else if (!FlushFileBuffers(partial.file)) {
        error = GetLastError();
        value = WriteValue(error);
      }
    }
    if (!CloseHandle(partial.file) && value == wire::kDownloadOk) {
      error = GetLastError();
      value = WriteValue(error);
    }
    partial.file = INVALID_HANDLE_VALUE;
    bool cancelled;
    {
      std::lock_guard<std::mutex> hold(g.lock);
      cancelled = d->phase == Phase::Ended;
    }
    if (value == wire::kDownloadOk && !cancelled) {
      finalPath = MoveToFinalName(partial.Path(), finalLeaf);
      if (finalPath.empty()) {
        error = GetLastError();
        value = WriteValue(error);
      } else {
        DeleteFileA(partial.SidecarPath().c_str());
      }
    }
  }
  std::vector<Responder> waiters, failed;
  bool keep = false;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    // A cancel that came after the last byte still counts: the host was told.
    if (d->phase == Phase::Ended) value = d->value;
    keep = d->keepPartial;
    d->path = value == wire::kDownloadOk ? finalPath : std::string();
    waiters = EndLocked(d, value);
    ShrinkLocked(d);
  }
  if (!partial.base.empty()) {
    if (value != wire::kDownloadOk) {
      if (!finalPath.empty()) DeleteFileA(finalPath.c_str());
      // A stopping service keeps a partial file that a later run can resume.
      std::string url, validator;
      const bool resumable =
          keep && ReadSidecar(partial.base, &url, &validator) && UsableValidator(validator);
      if (!resumable) {
        DeleteFileA(partial.Path().c_str());
        DeleteFileA(partial.SidecarPath().c_str());
      }
    }
    Unclaim(partial.base);
    partial.base.clear();
  }
  if (value == wire::kDownloadOk) {
    LogLine("download %u ended: %s, %llu bytes, HTTP %u -> value %u (%s)", d->number,
            finalPath.c_str(), static_cast<unsigned long long>(t.size), t.last.status, value,
            wire::DownloadValueName(value));
  } else {
    // Why, in a few words: the transfer's outcome, or what came after it.
    const char* what = value == wire::kDownloadCancelled      ? "cancelled"
                       : value == wire::kDownloadDiskFull      ? "disk full"
                       : value == wire::kDownloadBadUrl        ? "bad URL"
                       : value == wire::kDownloadNameRefused   ? "name refused"
                       : t.attempts == 0                       ? "cannot create the partial file"
                       : t.last.outcome == HttpOutcome::Ok     ? "cannot keep the file"
                                                               : HttpOutcomeText(t.last.outcome);
    LogLine("download %u ended: %s (HTTP %u, %llu bytes, error %lu) -> value %u (%s)", d->number,
            what, t.last.status, static_cast<unsigned long long>(t.size), error, value,
            wire::DownloadValueName(value));
  }
  Answer(std::move(waiters), value);
}

unsigned __stdcall DownloadThread(void* raw) {
  for (Download* d = static_cast<Download*>(raw);;) {
    try {
      RunDownload(d);
    } catch (const std::exception& e) {
      // Out of memory beyond the budget's reckoning: the download fails, the
      // service goes on (its partial file and slot went back on the way out).
      std::vector<Responder> waiters;
      bool ended;
      {
        std::lock_guard<std::mutex> hold(g.lock);
        ended = d->phase == Phase::Ended;
        waiters = EndLocked(d, wire::kDownloadWriteFailed);
        ShrinkLocked(d);
      }
      if (!ended) LogLine("download %u failed: %s", d->number, e.what());
      Answer(std::move(waiters), wire::kDownloadWriteFailed);
    }
    std::vector<Responder> failed;
    {
      std::unique_lock<std::mutex> hold(g.lock);
      d = NextForThreadLocked(hold);
      if (d != nullptr) continue;
      --g.threads;
      g.threadEnded.notify_all();
      // Room for a thread, where the cap on threads held a download back.
      failed = PumpLocked();
    }
    Answer(std::move(failed), wire::kDownloadWriteFailed);
    return 0;
  }
}

Download* FindLocked(uint32_t number) {
  auto it = g.downloads.find(number);
  return it == g.downloads.end() ? nullptr : it->second.get();
}

// Cancels `d` (lock held); its waiters are added to `waiters`.
void CancelLocked(Download* d, std::vector<Responder>* waiters) {
  const bool wasQueued = d->phase == Phase::Queued;
  d->cancel = true;
  for (Responder& w : EndLocked(d, wire::kDownloadCancelled)) waiters->push_back(std::move(w));
  // A queued one never gets a thread: its record shrinks now.
  if (wasQueued) ShrinkLocked(d);
}

}  // namespace

void InitDownloads(const ServiceOptions& options, HttpGetter get) {
  g.options = &options;
  g.get = std::move(get);
  LoadNumbers();
}

void StartDownloadUpkeep() {
  RemoveStalePartials();
  // About hourly afterwards, on a thread of the system's timer queue.
  CreateTimerQueueTimer(&g.upkeepTimer, nullptr, UpkeepTick, nullptr, 3600 * 1000, 3600 * 1000,
                        WT_EXECUTELONGFUNCTION);
}

StartOutcome StartDownload(const std::string& url, const std::string& stayOn) {
  std::vector<Responder> failed;
  StartOutcome outcome{false, 0, std::string()};
  {
    std::lock_guard<std::mutex> hold(g.lock);
    if (g.stopping) return {false, 0, "the service is stopping"};
    if (url.size() > kMaxUrlLength)
      return {false, 0, "URL longer than " + std::to_string(kMaxUrlLength) + " bytes"};
    const bool waits = g.queued > 0 || !CanStartLocked();
    if (waits && g.queued >= g.options->maxQueued) {
      return {false, 0,
              "the download queue is full (" + std::to_string(g.queued) + " waiting)", 0};
    }
    if (g.numbers->Exhausted()) return {false, 0, "no download numbers left"};
    auto d = std::make_unique<Download>();
    d->url = url;
    d->stayOn = stayOn;
    // The record, and the reply that carries its URL back.
    const size_t cost = RecordBytes(*d) + url.size();
    if (!g.options->budget->Take(cost))
      return {false, 0, "the service is at its memory budget"};
    d->held = cost;
    if (g.numbers->NeedsBlock()) ReserveBlockLocked();
    d->number = g.numbers->Take();
    Download* raw = d.get();
    g.downloads.emplace(raw->number, std::move(d));
    g.queue.push_back(raw);
    ++g.queued;
    failed = PumpLocked();
    outcome = {true, raw->number, url};
    outcome.queued = raw->phase == Phase::Queued;
    if (outcome.queued) outcome.ahead = g.queued - 1;
  }
  Answer(std::move(failed), wire::kDownloadWriteFailed);
  return outcome;
}

void AwaitDownload(uint32_t number, Responder respond) {
  std::unique_lock<std::mutex> hold(g.lock);
  Download* d = FindLocked(number);
  if (d == nullptr) {
    hold.unlock();
    respond(WaitReply(wire::kStatusUnknownDownload, 0));
  } else if (d->phase == Phase::Ended) {
    const uint32_t value = d->value;
    hold.unlock();
    respond(WaitReply(wire::kStatusEnded, value));
  } else {
    d->waiters.push_back(std::move(respond));
  }
}

bool CancelDownload(uint32_t number) {
  std::vector<Responder> waiters, failed;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    Download* d = FindLocked(number);
    if (d == nullptr || d->phase == Phase::Ended) return false;
    CancelLocked(d, &waiters);
    failed = PumpLocked();
  }
  Answer(std::move(waiters), wire::kDownloadCancelled);
  Answer(std::move(failed), wire::kDownloadWriteFailed);
  return true;
}

void CancelAllDownloads() {
  std::vector<Responder> waiters;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    for (auto& entry : g.downloads) {
      Download* d = entry.second.get();
      if (d->phase != Phase::Ended) CancelLocked(d, &waiters);
    }
    g.queue.clear();
  }
  Answer(std::move(waiters), wire::kDownloadCancelled);
}

bool DownloadFilePath(uint32_t number, std::string* path) {
  std::lock_guard<std::mutex> hold(g.lock);
  Download* d = FindLocked(number);
  if (d == nullptr || d->path.empty()) return false;
  // A cancelled download's thread may not have removed its file yet.
  if (d->phase == Phase::Ended && d->value != wire::kDownloadOk) return false;
  *path = d->path;
  return true;
}

void StopDownloads() {
  if (g.upkeepTimer != nullptr) {
    DeleteTimerQueueTimer(nullptr, g.upkeepTimer, INVALID_HANDLE_VALUE);
    g.upkeepTimer = nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(g.lock);
    g.stopping = true;
    g.work.notify_all();
    // Their partial files stay: a later run asked for the same URLs resumes them.
    for (auto& entry : g.downloads) entry.second->keepPartial = true;
  }
  CancelAllDownloads();
  // Threads see the cancel within a tenth of a second (https://: at the
  // next piece of body or WinHTTP's time-out); wait a while for them. The
  // partial files of those still running stay, as the others do.
  std::unique_lock<std::mutex> hold(g.lock);
  g.threadEnded.wait_for(hold, std::chrono::seconds(5), [] { return g.threads == 0; });
}

}  // namespace zxservice
