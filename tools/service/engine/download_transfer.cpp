#include "service/engine/download_transfer.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "service/engine/retry_policy.h"

namespace zxservice {
namespace {

// Small pieces (a chunked body's, decoded from each receive) are gathered
// into one buffer of this size and written when it is full (or the attempt
// ends), so the file sees 1 MiB writes. Measured on a 256 MiB file over
// loopback under Wine: 1 MiB writes beat 256 KiB ones by about 20 %.
constexpr size_t kWriteBuffer = 1024 * 1024;
// A piece at least this large, with nothing gathered before it, is written
// as it is: the client gathers a plain body itself and hands on 1 MiB at a
// time, so a download of one takes the write buffer at most for its last
// piece (1 MiB less resident per running download).
constexpr size_t kDirectWrite = 256 * 1024;
// How often a back-off looks at the cancel flag.
constexpr uint32_t kBackoffSliceMs = 50;

// "HTTP 503", "connection dropped", ...
std::string Reason(const HttpResult& r) {
  if (r.outcome == HttpOutcome::Status || r.outcome == HttpOutcome::NotFound)
    return "HTTP " + std::to_string(r.status);
  return HttpOutcomeText(r.outcome);
}

// The bytes of an attempt on their way to the file, in large writes.
class FileWriter {
 public:
  explicit FileWriter(PartialFile* file) : file_(file) {}
  void Restart(uint64_t at) {
    used_ = 0;
    end_ = at;
  }
  bool Add(const uint8_t* bytes, size_t length) {
    if (used_ == 0 && length >= kDirectWrite) return Write(bytes, length);
    // Taken at the first small piece, not zeroed: pages become resident as they fill.
    if (!buffer_) buffer_.reset(new uint8_t[kWriteBuffer]);
    while (length != 0) {
      const size_t take = length < kWriteBuffer - used_ ? length : kWriteBuffer - used_;
      memcpy(buffer_.get() + used_, bytes, take);
      used_ += take;
      bytes += take;
      length -= take;
      if (used_ == kWriteBuffer && !Flush()) return false;
    }
    return true;
  }
  bool Flush() {
    const size_t used = used_;
    used_ = 0;
    return used == 0 || Write(buffer_.get(), used);
  }
  // Gives the buffer back between attempts (a back-off may last minutes).
  void Release() { buffer_.reset(); }
  uint64_t end() const { return end_; }  // bytes in the file once flushed
  uint64_t received() const { return end_ + used_; }  // and those gathered for it
  uint32_t error() const { return error_; }

 private:
  // A short write is followed by another for the rest: a full disk shows
  // first as a short (or empty) write with no error under Wine, and only
  // the next write fails, with ERROR_DISK_FULL.
  bool Write(const uint8_t* bytes, size_t length) {
    size_t at = 0;
    bool emptyBefore = false;
    while (at < length) {
      size_t written = 0;
      uint32_t error = 0;
      const bool ok = file_->Write(bytes + at, length - at, &written, &error);
      if (ok && written == 0 && !emptyBefore) {
        emptyBefore = true;
        continue;
      }
      if (!ok || written == 0) {
        error_ = error != 0 ? error : kErrorWriteFault;
        end_ += at;  // what was written stays counted
        return false;
      }
      at += written;
      emptyBefore = false;
    }
    end_ += length;
    return true;
  }

  PartialFile* file_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
  uint64_t end_ = 0;
  uint32_t error_ = 0;
};

// The attempts of one transfer, and what the file holds between them.
class Transfer {
 public:
  Transfer(const TransferPlan& plan, const TransferPorts& ports, HttpCancel* cancel)
      : plan_(plan),
        ports_(ports),
        cancel_(cancel),
        first_(ports.clock.NowMs()),
        backoff_(plan.retryDelayMs != 0 ? plan.retryDelayMs : kRetryDelayDefaultMs,
                 kRetryDelayCapMs,
                 (static_cast<uint64_t>(plan.number) << 32) ^ first_ ^ plan.jitterSalt),
        writer_(plan.file),
        onDisk_(plan.have),
        validator_(plan.validator) {
    retryLimits_.retries = plan.retries;
    retryLimits_.retryTimeMs = plan.retryTimeMs;
    limits_.maxBytes = UINT64_MAX;
    limits_.stallMs = plan.stallMs;
    limits_.stayOn = plan.stayOn;
    // The bytes as they arrive, before the client hands them on.
    limits_.received = [this](uint64_t received) {
      if (started_ && bodyFrom_ + received > told_)
        Tell(TransferProgress::Step::kBytes, attempt_, bodyFrom_ + received);
    };
  }

  TransferResult Run() {
    for (uint32_t attempt = 1;; ++attempt) {
      // Cancelled before its turn came, or during the attempt before.
      if (Cancelled()) {
        EndCancelled();
        t_.attempts = attempt - 1;
        return t_;
      }
      const ResumeAsk ask = NextAsk(onDisk_, validator_, rangesRefused_);
      if (!Attempt(ask, attempt)) return t_;
      if (t_.last.outcome == HttpOutcome::Ok) return t_;
      switch (PastTheEnd(ask)) {
        case Range416::kNone:
          break;
        case Range416::kWholeOnDisk:
          return t_;
        case Range416::kStartAgain:
          // As a 200 to a Range would: the same attempt again, from byte 0
          // (it asks no Range, so no second 416 comes of it).
          --attempt;
          continue;
      }
      if (!WaitForRetry(attempt)) return t_;
    }
  }

 private:
  enum class Range416 { kNone, kWholeOnDisk, kStartAgain };

  bool Cancelled() const { return cancel_ != nullptr && *cancel_; }

  void Tell(TransferProgress::Step step, uint32_t attempt, uint64_t bytes) {
    told_ = bytes;
    if (!plan_.onProgress) return;
    TransferProgress p;
    p.step = step;
    p.attempt = attempt;
    p.bytes = bytes;
    plan_.onProgress(p);
  }

  void EndCancelled() {
    t_.last = HttpResult();
    t_.last.outcome = HttpOutcome::Cancelled;
    t_.last.finalUrl = t_.finalUrl;
  }

  // One attempt into the file from the bytes `ask` keeps; false when the
  // file could not be cut back to them (the transfer ends SinkFailed).
  bool Attempt(const ResumeAsk& ask, uint32_t attempt) {
    if (ask.from == 0) onDisk_ = 0;
    uint32_t error = 0;
    if (!plan_.file->Truncate(onDisk_, &error)) {
      t_.last = HttpResult();
      t_.last.outcome = HttpOutcome::SinkFailed;
      t_.last.error = error;
      t_.attempts = attempt;
      return false;
    }
    if (ask.from != 0) {
      LogTo(ports_.log, "download %u: resuming at byte %llu (If-Range %s)", plan_.number,
            static_cast<unsigned long long>(ask.from), ask.ifRange.c_str());
    }
    Tell(TransferProgress::Step::kAttempt, attempt, onDisk_);
    attempt_ = attempt;
    limits_.range.from = ask.from;
    limits_.range.ifRange = ask.ifRange;
    limits_.range.knownTotal = knownTotal_;
    writer_.Restart(onDisk_);
    started_ = false;
    startError_ = 0;
    t_.last = ports_.get(
        plan_.url, limits_, [this](const HttpBody& body) { return Start(body); },
        [this](const uint8_t* bytes, size_t length) {
          const bool added = writer_.Add(bytes, length);
          if (writer_.received() != told_)
            Tell(TransferProgress::Step::kBytes, attempt_, writer_.received());
          return added;
        },
        cancel_);
    if (startError_ != 0) t_.last.error = startError_;
    // The bytes that came are in order and kept, whatever ended the attempt.
    if (!writer_.Flush() && t_.last.outcome != HttpOutcome::Cancelled) {
      t_.last.outcome = HttpOutcome::SinkFailed;
    }
    if (started_ && writer_.end() != told_) Tell(TransferProgress::Step::kBytes, attempt, writer_.end());
    writer_.Release();
    if (t_.last.outcome == HttpOutcome::SinkFailed && writer_.error() != 0)
      t_.last.error = writer_.error();
    if (started_) onDisk_ = writer_.end();
    t_.attempts = attempt;
    t_.size = onDisk_;
    t_.finalUrl = t_.last.finalUrl;
    return true;
  }

  // A 2xx answer's head, before its first byte. A 206 comes here only
  // placed at the byte asked (PlaceBody).
  bool Start(const HttpBody& body) {
    started_ = true;
    if (body.offset != onDisk_) {
      // A 200 (the whole file) where the rest was asked for: from 0.
      LogTo(ports_.log, "download %u: HTTP %u sends the whole file, starting again from byte 0",
            plan_.number, body.status);
      if (!plan_.file->Truncate(body.offset, &startError_)) return false;
      onDisk_ = body.offset;
      writer_.Restart(onDisk_);
    }
    // A 206 keeps the validators the bytes came with; anything else brings its own.
    if (body.status != 206) validator_ = ResumeValidator(body.etag, body.lastModified);
    rangesRefused_ = body.acceptRanges == "none";
    knownTotal_ = body.hasTotal ? body.total : UINT64_MAX;
    if (plan_.onValidator) plan_.onValidator(validator_);
    bodyFrom_ = onDisk_;
    if (plan_.onProgress) {
      TransferProgress p;
      p.step = TransferProgress::Step::kHead;
      p.attempt = attempt_;
      p.bytes = told_ = onDisk_;
      p.totalKnown = body.hasTotal;
      p.total = body.total;
      plan_.onProgress(p);
    }
    return true;
  }

  // A range past the file's end (416). Its If-Range held (else the answer
  // would have been the whole file), so when the file is as long as the
  // bytes on disk they are the whole file (a service stopped after the
  // last byte); otherwise they are not of this file as it stands: start
  // again from 0 at once.
  Range416 PastTheEnd(const ResumeAsk& ask) {
    const HttpResult& last = t_.last;
    if (last.outcome != HttpOutcome::Status || last.status != 416 || ask.from == 0)
      return Range416::kNone;
    if (last.hasTotal && last.total == ask.from) {
      LogTo(ports_.log, "download %u: the %llu bytes on disk are the whole file (HTTP 416)",
            plan_.number, static_cast<unsigned long long>(ask.from));
      t_.last.outcome = HttpOutcome::Ok;
      return Range416::kWholeOnDisk;
    }
    LogTo(ports_.log,
          "download %u: HTTP 416, the bytes on disk are not of this file: starting again from "
          "byte 0",
          plan_.number);
    onDisk_ = 0;
    validator_.clear();
    return Range416::kStartAgain;
  }

  // After a failed attempt: false when it is the last (or the back-off was
  // cancelled); else the back-off has been waited.
  bool WaitForRetry(uint32_t attempt) {
    const uint64_t elapsed = ports_.clock.NowMs() - first_;
    const RetryDecision d =
        DecideRetry(RowOf(t_.last.outcome).attemptEnd, static_cast<int>(t_.last.status),
                    attempt - 1, elapsed, t_.last.hasRetryAfter, t_.last.retryAfterMs,
                    retryLimits_, &backoff_);
    if (!d.retry) return false;
    LogTo(ports_.log, "download %u: attempt %u of %u in %.1f s after %s%s", plan_.number,
          attempt + 1, plan_.retries + 1, static_cast<double>(d.delayMs) / 1000.0,
          Reason(t_.last).c_str(), d.fromRetryAfter ? " (Retry-After)" : "");
    if (plan_.onProgress) {
      TransferProgress p;
      p.step = TransferProgress::Step::kRetryIn;
      p.attempt = attempt;
      p.bytes = onDisk_;
      p.retryInMs = static_cast<uint32_t>(d.delayMs);
      plan_.onProgress(p);
    }
    if (!Pause(d.delayMs)) {
      EndCancelled();
      return false;
    }
    return true;
  }

  // Waits `ms`, looking at the cancel flag every slice; false when cancelled.
  bool Pause(uint64_t ms) {
    const uint64_t until = ports_.clock.NowMs() + ms;
    for (;;) {
      if (Cancelled()) return false;
      const uint64_t now = ports_.clock.NowMs();
      if (now >= until) return true;
      ports_.clock.Sleep(static_cast<uint32_t>(until - now < kBackoffSliceMs ? until - now
                                                                              : kBackoffSliceMs));
    }
  }

  const TransferPlan& plan_;
  const TransferPorts& ports_;
  HttpCancel* const cancel_;
  const uint64_t first_;
  Backoff backoff_;
  RetryLimits retryLimits_;
  HttpLimits limits_;
  FileWriter writer_;
  TransferResult t_;
  // What the file holds, and what guards it.
  uint64_t onDisk_;
  std::string validator_;
  uint64_t knownTotal_ = UINT64_MAX;
  bool rangesRefused_ = false;
  // Of the attempt under way: its answer's head came; the file could not
  // be cut back for it (the system's error).
  bool started_ = false;
  uint32_t startError_ = 0;
  uint32_t attempt_ = 0;  // the attempt under way
  uint64_t told_ = 0;     // the bytes last told
  uint64_t bodyFrom_ = 0;  // where the answer's body goes in the file
};

}  // namespace

TransferResult RunTransfer(const TransferPlan& plan, const TransferPorts& ports, HttpCancel* cancel) {
  return Transfer(plan, ports, cancel).Run();
}

}  // namespace zxservice
