#include "service/engine/download_engine.h"

#include <algorithm>
#include <chrono>

#include "service/engine/download_files.h"
#include "service/engine/download_naming.h"
#include "service/engine/retry_policy.h"
#include "service/engine/transfer_rate.h"
#include "wire/values.h"

namespace zxservice {
namespace {

// Threads of cancelled downloads still winding down, beyond the running ones.
constexpr size_t kMaxWindingDown = 64;
// How long a download thread with nothing to do waits for a download before it ends.
constexpr auto kIdleThread = std::chrono::milliseconds(10000);
// How long a stop waits for the threads of the cancelled downloads.
constexpr auto kStopWait = std::chrono::seconds(5);
// A download's speed is sampled at most this often.
constexpr uint64_t kRateSampleMs = 100;

uint32_t WriteValue(uint32_t error) {
  return IsDiskFullError(error) ? wire::kDownloadDiskFull : wire::kDownloadWriteFailed;
}

// The value a download ends with after its transfer: the outcome's, as the
// table gives it; a failed write says whether the disk was full.
uint32_t TransferValue(const HttpResult& r) {
  return r.outcome == HttpOutcome::SinkFailed ? WriteValue(r.error)
                                               : RowOf(r.outcome).downloadValue;
}

void Answer(std::vector<DownloadWaiter> waiters, uint32_t value) {
  for (DownloadWaiter& w : waiters) w(wire::kStatusEnded, value);
}

}  // namespace

struct DownloadEngine::Download {
  uint32_t number = 0;
  DownloadOwner owner;
  std::string url;     // given back when the download ends
  std::string stayOn;  // a name under the URL path: the URL path, whose server it must stay on
  size_t held = 0;     // bytes of the memory budget this record holds
  Phase phase = Phase::Queued;
  uint32_t value = wire::kDownloadOk;
  // The partial file while the download runs, the final file once it is
  // whole; empty while it waits and once a failed one's file is removed.
  std::string path;
  bool keepPartial = false;  // the service stops: the partial file stays for a later resume
  uint64_t endedAt = 0;      // when it ended (the engine's clock): its record's keep time counts from there
  HttpCancel cancel{false};
  std::vector<DownloadWaiter> waiters;
  // What status shows of a running one: its transfer's last step.
  TransferProgress::Step step = TransferProgress::Step::kAttempt;
  uint32_t attempt = 0;
  uint64_t bytes = 0;
  bool totalKnown = false;
  uint64_t total = 0;
  uint64_t retryAtMs = 0;
  RateMeter rate;
  uint64_t sampledMs = 0;
};

namespace {

size_t RecordBytes(const std::string& url, const std::string& stayOn, const std::string& path,
                   const std::string& user, size_t record) {
  return record + url.capacity() + stayOn.capacity() + path.capacity() + user.capacity();
}

}  // namespace

DownloadEngine::DownloadEngine(const EngineOptions& options, EnginePorts ports)
    : options_(options),
      ports_(std::move(ports)),
      partials_(*ports_.folder, *ports_.clock, ports_.signer, options_.folder,
                options_.keepPartialHours, ports_.log),
      numbers_(*ports_.folder, options_.folder, ports_.log) {}

DownloadEngine::~DownloadEngine() = default;

void DownloadEngine::LoadNumbers() {
  numbers_.Load();
}

void DownloadEngine::RemoveStalePartials() {
  partials_.RemoveStale();
}

// ---- One download --------------------------------------------------------

uint32_t DownloadEngine::RefusalOf(const Download& d) const {
  if (!HasUrlScheme(d.url)) return wire::kDownloadBadUrl;
  if (DownloadFileName(d.url, ports_.localName).empty() ||
      (!d.stayOn.empty() && !SameServer(d.stayOn, d.url)))
    return wire::kDownloadNameRefused;
  // Cancelled before its thread took it up: no file, no request.
  if (d.cancel) return wire::kDownloadCancelled;
  return wire::kDownloadOk;
}

uint32_t DownloadEngine::TransferToFinalName(Download* d, PartialFiles::Lease* partial,
                                             TransferResult* t, std::string* finalName,
                                             uint32_t* error) {
  if (!partials_.Open(d->url, partial, error))
    return *error == kErrorInvalidName ? wire::kDownloadNameRefused : WriteValue(*error);
  {
    std::lock_guard<std::mutex> hold(lock_);
    d->path = partials_.PathOf(PartialFiles::PartialName(partial->base));
  }
  if (partial->have != 0) {
    LogTo(ports_.log, "download %u resumes %s%s from byte %llu (validator %s)", d->number,
          partial->base.c_str(), kPartialSuffix, static_cast<unsigned long long>(partial->have),
          partial->validator.c_str());
  } else if (partial->untrusted) {
    LogTo(ports_.log,
          "download %u: %s%s has no valid check of this service: starting again from byte 0",
          d->number, partial->base.c_str(), kPartialSuffix);
  }
  TransferPlan plan;
  plan.number = d->number;
  plan.url = d->url;
  plan.stayOn = d->stayOn;
  plan.file = partial;
  plan.have = partial->have;
  plan.validator = partial->validator;
  plan.stallMs = options_.stallMs;
  plan.retries = options_.retries;
  plan.retryTimeMs = options_.retryTimeMs;
  plan.retryDelayMs = options_.retryDelayMs;
  plan.jitterSalt = ports_.threads->CurrentId();
  plan.onProgress = [this, d](const TransferProgress& p) { TakeProgress(d, p); };
  plan.onValidator = [partial](const std::string& validator) {
    // Before the first byte: a killed service finds the sidecar of what the file holds.
    partial->SetValidator(validator);
  };
  *t = RunTransfer(plan, TransferPorts{ports_.get, *ports_.clock, ports_.log}, &d->cancel);
  *error = t->last.error;
  return KeepWholeFile(d, partial, *t, finalName, error);
}

uint32_t DownloadEngine::KeepWholeFile(Download* d, PartialFiles::Lease* partial,
                                       const TransferResult& t, std::string* finalName,
                                       uint32_t* error) {
  uint32_t value = TransferValue(t.last);
  std::string finalLeaf;
  if (value == wire::kDownloadOk) {
    // Named as the final URL after redirects names it, by the same rules.
    finalLeaf = DownloadFileName(t.finalUrl.empty() ? d->url : t.finalUrl, ports_.localName);
    if (finalLeaf.empty()) {
      value = wire::kDownloadNameRefused;
    } else if (!partial->file->Flush(error)) {
      value = WriteValue(*error);
    }
  }
  // A stopping service leaves a partial file whose sidecar vouches for every byte in it.
  bool stopping;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping = d->keepPartial;
  }
  if (value != wire::kDownloadOk && stopping) partial->Checkpoint();
  uint32_t closeError = 0;
  if (!partial->file->Close(&closeError) && value == wire::kDownloadOk) {
    *error = closeError;
    value = WriteValue(*error);
  }
  partial->file.reset();
  bool cancelled;
  {
    std::lock_guard<std::mutex> hold(lock_);
    cancelled = d->phase == Phase::Ended;
  }
  // In its user's folder, when each user has one (a download of a user
  // the service could not tell stays in the download folder).
  if (value == wire::kDownloadOk && !cancelled && options_.userFolders && IsSidText(d->owner.user)) {
    if (ports_.folder->MakeUserFolder(d->owner.user, d->owner.user, error)) {
      finalLeaf = d->owner.user + "\\" + finalLeaf;
    } else {
      LogTo(ports_.log, "download %u: cannot make the folder %s%s (error %u)", d->number,
            options_.folder.c_str(), d->owner.user.c_str(), *error);
      value = WriteValue(*error);
    }
  }
  if (value == wire::kDownloadOk && !cancelled) {
    *finalName = partials_.MoveToFinalName(partial->base, finalLeaf, d->number, error);
    if (finalName->empty()) {
      value = WriteValue(*error);
    } else {
      ports_.folder->Remove(PartialFiles::SidecarName(partial->base));
    }
  }
  return value;
}

void DownloadEngine::RunDownload(Download* d) {
  TransferResult t;
  PartialFiles::Lease partial(partials_);
  std::string finalName;
  uint32_t error = 0;
  uint32_t value = RefusalOf(*d);
  if (value == wire::kDownloadOk) value = TransferToFinalName(d, &partial, &t, &finalName, &error);
  const std::string finalPath = finalName.empty() ? std::string() : partials_.PathOf(finalName);
  std::vector<DownloadWaiter> waiters;
  bool keep = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A cancel that came after the last byte still counts: the host was told.
    if (d->phase == Phase::Ended) value = d->value;
    keep = d->keepPartial;
    d->path = value == wire::kDownloadOk ? finalPath : std::string();
    waiters = EndLocked(d, value);
    ShrinkLocked(d);
  }
  if (!partial.base.empty()) {
    if (value != wire::kDownloadOk) {
      if (!finalName.empty()) ports_.folder->Remove(finalName);
      partials_.RemoveAfterFailure(partial.base, keep);
    }
    partial.Release();
  }
  LogEnd(*d, value, t, finalPath, error);
  Answer(std::move(waiters), value);
}

void DownloadEngine::LogEnd(const Download& d, uint32_t value, const TransferResult& t,
                            const std::string& finalPath, uint32_t error) {
  if (value == wire::kDownloadOk) {
    LogTo(ports_.log, "download %u ended: %s, %llu bytes, HTTP %u -> value %u (%s)", d.number,
          finalPath.c_str(), static_cast<unsigned long long>(t.size), t.last.status, value,
          wire::DownloadValueName(value));
    return;
  }
  // Why, in a few words: the transfer's outcome, or what came after it.
  const char* what = value == wire::kDownloadCancelled      ? "cancelled"
                     : value == wire::kDownloadDiskFull      ? "disk full"
                     : value == wire::kDownloadBadUrl        ? "bad URL"
                     : value == wire::kDownloadNameRefused   ? "name refused"
                     : t.attempts == 0                       ? "cannot create the partial file"
                     : t.last.outcome == HttpOutcome::Ok     ? "cannot keep the file"
                                                             : HttpOutcomeText(t.last.outcome);
  LogTo(ports_.log, "download %u ended: %s (HTTP %u, %llu bytes, error %u) -> value %u (%s)",
        d.number, what, t.last.status, static_cast<unsigned long long>(t.size), error, value,
        wire::DownloadValueName(value));
}

void DownloadEngine::RunThread(Download* d) {
  for (;;) {
    try {
      RunDownload(d);
    } catch (const std::exception& e) {
      // Out of memory beyond the budget's reckoning: the download fails, the
      // service goes on (its partial file and slot went back on the way out).
      std::vector<DownloadWaiter> waiters;
      bool ended;
      {
        std::lock_guard<std::mutex> hold(lock_);
        ended = d->phase == Phase::Ended;
        waiters = EndLocked(d, wire::kDownloadWriteFailed);
        ShrinkLocked(d);
      }
      if (!ended) LogTo(ports_.log, "download %u failed: %s", d->number, e.what());
      Answer(std::move(waiters), wire::kDownloadWriteFailed);
    }
    std::vector<DownloadWaiter> failed;
    {
      std::unique_lock<std::mutex> hold(lock_);
      LetGoLocked(d);
      d = NextForThreadLocked(hold);
      if (d != nullptr) continue;
      --threads_;
      threadEnded_.notify_all();
      // Room for a thread, where the cap on threads held a download back.
      failed = PumpLocked();
    }
    Answer(std::move(failed), wire::kDownloadWriteFailed);
    return;
  }
}

// ---- The table -------------------------------------------------------------

// Ends `d` with `value` unless it has ended already; the waiters to answer
// are handed back (answered outside the lock).
std::vector<DownloadWaiter> DownloadEngine::EndLocked(Download* d, uint32_t value) {
  if (d->phase == Phase::Ended) return {};
  if (d->phase == Phase::Running) --running_;
  if (d->phase == Phase::Queued) --queued_;
  d->phase = Phase::Ended;
  d->value = value;
  d->endedAt = ports_.clock->NowMs();
  std::vector<DownloadWaiter> waiters;
  waiters.swap(d->waiters);
  return waiters;
}

// The record keeps its number, value, path and (the latest ended ones, for
// status) its URL: the rest goes back. Once no thread uses the URL.
void DownloadEngine::ShrinkLocked(Download* d) {
  std::string().swap(d->stayOn);
  std::vector<DownloadWaiter>().swap(d->waiters);
  // The latest ended ones keep their URL, for status to show.
  d->url.shrink_to_fit();
  urlsKept_.push_back(d->number);
  while (urlsKept_.size() > kEndedUrlsKept) {
    Download* old = FindLocked(urlsKept_.front());
    urlsKept_.pop_front();
    if (old != nullptr && old != d) {
      std::string().swap(old->url);
      RecountLocked(old);
    }
  }
  RecountLocked(d);
}

// The record's bytes in the memory budget, as it holds them now.
void DownloadEngine::RecountLocked(Download* d) {
  const size_t now = RecordBytes(d->url, d->stayOn, d->path, d->owner.user, sizeof(Download));
  options_.budget->Give(d->held);
  options_.budget->Add(now);
  d->held = now;
}

// True when a download asked now could start: a turn is free, and an idle
// thread or room for one more.
bool DownloadEngine::CanStartLocked() const {
  return running_ < options_.maxDownloads &&
         (idle_ > handoff_.size() || threads_ < options_.maxDownloads + kMaxWindingDown);
}

// The queued download `d` (taken off the queue) runs now.
void DownloadEngine::MarkRunningLocked(Download* d) {
  --queued_;
  d->phase = Phase::Running;
  ++running_;
}

// Starts queued downloads while turns and threads are free: on an idle
// thread, else on a new one. A download whose thread cannot be started
// while none runs ends write-failed (its waiters are handed back);
// otherwise it waits for the next turn.
std::vector<DownloadWaiter> DownloadEngine::PumpLocked() {
  std::vector<DownloadWaiter> failed;
  while (!stopping_ && !queue_.empty() && CanStartLocked()) {
    Download* d = queue_.front();
    if (d->phase != Phase::Queued) {
      queue_.pop_front();
      continue;
    }
    if (idle_ > handoff_.size()) {
      queue_.pop_front();
      MarkRunningLocked(d);
      handoff_.push_back(d);
      work_.notify_one();
      continue;
    }
    uint32_t error = 0;
    if (!ports_.threads->Start([this, d] { RunThread(d); }, &error)) {
      if (threads_ != 0) break;
      queue_.pop_front();
      LogTo(ports_.log, "download %u failed: cannot start a download thread (error %u)", d->number,
            error);
      for (DownloadWaiter& w : EndLocked(d, wire::kDownloadWriteFailed)) failed.push_back(std::move(w));
      ShrinkLocked(d);
      LetGoLocked(d);
      continue;
    }
    queue_.pop_front();
    MarkRunningLocked(d);
    ++threads_;
  }
  return failed;
}

// The download a thread whose download ended runs next: the first queued
// one while a turn is free, else one handed to it while it waits idle;
// null when it is to end (idle too long, or the engine stops).
DownloadEngine::Download* DownloadEngine::NextForThreadLocked(std::unique_lock<std::mutex>& hold) {
  while (!stopping_ && !queue_.empty() && running_ < options_.maxDownloads) {
    Download* d = queue_.front();
    queue_.pop_front();
    if (d->phase != Phase::Queued) continue;
    MarkRunningLocked(d);
    return d;
  }
  if (!stopping_) {
    ++idle_;
    work_.wait_for(hold, kIdleThread, [this] { return !handoff_.empty() || stopping_; });
    --idle_;
  }
  // One handed off stays running (it was cancelled, if the engine stops).
  if (handoff_.empty()) return nullptr;
  Download* d = handoff_.front();
  handoff_.pop_front();
  return d;
}

DownloadEngine::Download* DownloadEngine::FindLocked(uint32_t number) {
  auto it = downloads_.find(number);
  return it == downloads_.end() ? nullptr : it->second.get();
}

DownloadEngine::Download* DownloadEngine::FindForLocked(uint32_t number,
                                                        const DownloadOwner& caller) {
  Download* d = FindLocked(number);
  return d != nullptr && MayTouch(d->owner, caller) ? d : nullptr;
}

void DownloadEngine::LetGoLocked(Download* d) {
  ended_.emplace_back(d->endedAt, d->number);
}

// Retires the records of ended downloads past the keep time, and the oldest
// beyond the count kept (in the order their threads let them go).
void DownloadEngine::RetireLocked() {
  const uint64_t now = ports_.clock->NowMs();
  while (!ended_.empty() &&
         (ended_.size() > options_.keepEnded || now - ended_.front().first >= options_.keepEndedMs)) {
    auto it = downloads_.find(ended_.front().second);
    if (it != downloads_.end()) {
      options_.budget->Give(it->second->held);
      downloads_.erase(it);
    }
    ended_.pop_front();
  }
}

// Cancels `d`; its waiters are added to `waiters`.
void DownloadEngine::CancelLocked(Download* d, std::vector<DownloadWaiter>* waiters) {
  const bool wasQueued = d->phase == Phase::Queued;
  d->cancel = true;
  for (DownloadWaiter& w : EndLocked(d, wire::kDownloadCancelled)) waiters->push_back(std::move(w));
  // A queued one never gets a thread: it leaves the queue, its record shrinks now.
  if (wasQueued) {
    auto it = std::find(queue_.begin(), queue_.end(), d);
    if (it != queue_.end()) queue_.erase(it);
    ShrinkLocked(d);
    LetGoLocked(d);
  }
}

// ---- What the pipe side asks -------------------------------------------------

StartOutcome DownloadEngine::Start(const std::string& url, const std::string& stayOn,
                                   const DownloadOwner& owner) {
  std::vector<DownloadWaiter> failed;
  StartOutcome outcome{false, 0, std::string()};
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) return {false, 0, "the service is stopping"};
    RetireLocked();
    if (url.size() > kMaxUrlLength)
      return {false, 0, "URL longer than " + std::to_string(kMaxUrlLength) + " bytes"};
    const bool waits = queued_ > 0 || !CanStartLocked();
    if (waits && queued_ >= options_.maxQueued) {
      return {false, 0, "the download queue is full (" + std::to_string(queued_) + " waiting)", 0};
    }
    if (numbers_.Exhausted()) return {false, 0, "no download numbers left"};
    auto d = std::make_unique<Download>();
    d->url = url;
    d->stayOn = stayOn;
    // The record, and the reply that carries its URL back.
    d->owner = owner;
    const size_t cost =
        RecordBytes(d->url, d->stayOn, d->path, d->owner.user, sizeof(Download)) + url.size();
    if (!options_.budget->Take(cost)) return {false, 0, "the service is at its memory budget"};
    d->held = cost;
    d->number = numbers_.Take();
    Download* raw = d.get();
    downloads_.emplace(raw->number, std::move(d));
    queue_.push_back(raw);
    ++queued_;
    failed = PumpLocked();
    outcome = {true, raw->number, url};
    outcome.queued = raw->phase == Phase::Queued;
    if (outcome.queued) outcome.ahead = queued_ - 1;
  }
  Answer(std::move(failed), wire::kDownloadWriteFailed);
  return outcome;
}

void DownloadEngine::Await(uint32_t number, const DownloadOwner& caller, DownloadWaiter waiter) {
  std::unique_lock<std::mutex> hold(lock_);
  RetireLocked();
  Download* d = FindForLocked(number, caller);
  if (d == nullptr) {
    hold.unlock();
    waiter(wire::kStatusUnknownDownload, 0);
  } else if (d->phase == Phase::Ended) {
    const uint32_t value = d->value;
    hold.unlock();
    waiter(wire::kStatusEnded, value);
  } else {
    d->waiters.push_back(std::move(waiter));
  }
}

bool DownloadEngine::Cancel(uint32_t number, const DownloadOwner& caller) {
  std::vector<DownloadWaiter> waiters, failed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    RetireLocked();
    Download* d = FindForLocked(number, caller);
    if (d == nullptr || d->phase == Phase::Ended) return false;
    CancelLocked(d, &waiters);
    failed = PumpLocked();
  }
  Answer(std::move(waiters), wire::kDownloadCancelled);
  Answer(std::move(failed), wire::kDownloadWriteFailed);
  return true;
}

template <typename Which>
void DownloadEngine::CancelWhere(Which which) {
  std::vector<DownloadWaiter> waiters, failed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    RetireLocked();
    for (auto& entry : downloads_) {
      Download* d = entry.second.get();
      if (d->phase != Phase::Ended && which(*d)) CancelLocked(d, &waiters);
    }
    // Turns freed: the queue goes on (the stop's drops it).
    failed = PumpLocked();
  }
  Answer(std::move(waiters), wire::kDownloadCancelled);
  Answer(std::move(failed), wire::kDownloadWriteFailed);
}

void DownloadEngine::CancelAllOf(const DownloadOwner& caller) {
  CancelWhere([&caller](const Download& d) { return CancelledWithAllOf(d.owner, caller); });
}

bool DownloadEngine::FilePath(uint32_t number, const DownloadOwner& caller, std::string* path) {
  std::lock_guard<std::mutex> hold(lock_);
  RetireLocked();
  Download* d = FindForLocked(number, caller);
  if (d == nullptr || d->path.empty()) return false;
  // A cancelled download's thread may not have removed its file yet.
  if (d->phase == Phase::Ended && d->value != wire::kDownloadOk) return false;
  *path = d->path;
  return true;
}

// ---- What status shows -----------------------------------------------------

void DownloadEngine::TakeProgress(Download* d, const TransferProgress& p) {
  const uint64_t now = ports_.clock->NowMs();
  std::lock_guard<std::mutex> hold(lock_);
  if (p.step == TransferProgress::Step::kBytes && p.bytes > d->bytes) bytesWritten_ += p.bytes - d->bytes;
  d->step = p.step;
  d->attempt = p.attempt;
  d->bytes = p.bytes;
  if (p.step == TransferProgress::Step::kHead) {
    d->totalKnown = p.totalKnown;
    d->total = p.total;
  }
  if (p.step == TransferProgress::Step::kRetryIn) d->retryAtMs = now + p.retryInMs;
  if (p.step != TransferProgress::Step::kBytes || now - d->sampledMs >= kRateSampleMs) {
    d->rate.Add(now, d->bytes);
    d->sampledMs = now;
  }
}

DownloadProgress DownloadEngine::ProgressLocked(Download* d, uint64_t nowMs) {
  DownloadProgress p;
  p.number = d->number;
  p.url = d->url;
  p.path = d->path;
  p.bytes = d->bytes;
  p.totalKnown = d->totalKnown;
  p.total = d->total;
  p.attempt = d->attempt;
  p.attempts = options_.retries + 1;
  p.value = d->value;
  switch (d->phase) {
    case Phase::Queued:
      p.phase = DownloadPhase::kQueued;
      break;
    case Phase::Ended:
      p.phase = DownloadPhase::kEnded;
      break;
    case Phase::Running:
      p.phase = d->step == TransferProgress::Step::kAttempt   ? DownloadPhase::kConnecting
                : d->step == TransferProgress::Step::kRetryIn ? DownloadPhase::kWaitingToRetry
                                                               : DownloadPhase::kRunning;
      if (p.phase == DownloadPhase::kWaitingToRetry && d->retryAtMs > nowMs)
        p.retryInMs = static_cast<uint32_t>(d->retryAtMs - nowMs);
      // A stall shows as a speed that falls.
      d->rate.Add(nowMs, d->bytes);
      p.bytesPerSecond = d->rate.BytesPerSecond(nowMs);
      break;
  }
  return p;
}

std::vector<DownloadProgress> DownloadEngine::Progress(const DownloadOwner& caller, size_t endedMax) {
  const uint64_t now = ports_.clock->NowMs();
  std::vector<DownloadProgress> running, queued, ended;
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = downloads_.rbegin(); it != downloads_.rend(); ++it) {
    Download* d = it->second.get();
    if (!MayTouch(d->owner, caller)) continue;
    if (d->phase == Phase::Running) running.push_back(ProgressLocked(d, now));
    if (d->phase == Phase::Ended && ended.size() < endedMax) ended.push_back(ProgressLocked(d, now));
  }
  // A place in the queue counts every download before it, whoever's.
  size_t ahead = 0;
  for (Download* d : queue_) {
    if (d->phase != Phase::Queued) continue;
    if (MayTouch(d->owner, caller)) {
      queued.push_back(ProgressLocked(d, now));
      queued.back().ahead = ahead;
    }
    ++ahead;
  }
  std::vector<DownloadProgress> all(running.rbegin(), running.rend());
  all.insert(all.end(), queued.begin(), queued.end());
  all.insert(all.end(), ended.begin(), ended.end());
  return all;
}

EngineFigures DownloadEngine::Figures() {
  std::lock_guard<std::mutex> hold(lock_);
  EngineFigures f;
  f.bytesWritten = bytesWritten_;
  f.running = running_;
  f.queued = queued_;
  f.maxDownloads = options_.maxDownloads;
  f.maxQueued = options_.maxQueued;
  return f;
}

void DownloadEngine::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    work_.notify_all();
    // Their partial files stay: a later run asked for the same URLs resumes them.
    for (auto& entry : downloads_) entry.second->keepPartial = true;
  }
  CancelWhere([](const Download&) { return true; });
  // Threads see the cancel within a tenth of a second; wait a while for them. The
  // partial files of those still running stay, as the others do.
  std::unique_lock<std::mutex> hold(lock_);
  threadEnded_.wait_for(hold, kStopWait, [this] { return threads_ == 0; });
}

}  // namespace zxservice
