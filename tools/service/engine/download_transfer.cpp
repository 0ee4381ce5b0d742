#include "service/engine/download_transfer.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "service/engine/retry_policy.h"
#include "service/service.h"

namespace zxservice {
namespace {

// Small pieces (WinHTTP hands on 8 KiB at a time under Wine) are gathered
// into one buffer of this size and written when it is full (or the attempt
// ends), so the file sees 1 MiB writes. Measured on a 256 MiB file over
// loopback under Wine: 1 MiB writes beat 256 KiB ones by about 20 %.
constexpr size_t kWriteBuffer = 1024 * 1024;
// A piece at least this large, with nothing gathered before it, is written
// as it is: the http:// client gathers the body itself and hands on 1 MiB at
// a time, so a download over it takes the write buffer at most for its last
// piece (1 MiB less resident per running download). Above the https://
// client's pieces (64 KiB at most, http_winhttp.cpp), which are always gathered.
constexpr size_t kDirectWrite = 256 * 1024;
// How often a back-off looks at the cancel flag.
constexpr DWORD kBackoffSliceMs = 50;

// "HTTP 503", "connection dropped", ...
std::string Reason(const HttpResult& r) {
  if (r.outcome == HttpOutcome::Status || r.outcome == HttpOutcome::NotFound)
    return "HTTP " + std::to_string(r.status);
  return HttpOutcomeText(r.outcome);
}

bool Seek(HANDLE file, uint64_t at) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(at);
  return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
}

// Keeps the first `size` bytes of the file and puts the file pointer there.
bool Truncate(HANDLE file, uint64_t size) {
  return Seek(file, size) && SetEndOfFile(file) != 0;
}

// Waits `ms`, looking at the cancel flag every slice; false when cancelled.
bool Pause(uint64_t ms, HttpCancel* cancel) {
  const ULONGLONG until = GetTickCount64() + ms;
  for (;;) {
    if (cancel != nullptr && *cancel) return false;
    const ULONGLONG now = GetTickCount64();
    if (now >= until) return true;
    Sleep(static_cast<DWORD>(until - now < kBackoffSliceMs ? until - now : kBackoffSliceMs));
  }
}

// The bytes of an attempt on their way to the file, in large writes.
class FileWriter {
 public:
  explicit FileWriter(HANDLE file) : file_(file) {}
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
  DWORD error() const { return error_; }

 private:
  // A short write is followed by another for the rest: a full disk shows
  // first as a short (or empty) write with no error under Wine, and only
  // the next write fails, with ERROR_DISK_FULL.
  bool Write(const uint8_t* bytes, size_t length) {
    size_t at = 0;
    bool emptyBefore = false;
    while (at < length) {
      DWORD written = 0;
      const bool ok =
          WriteFile(file_, bytes + at, static_cast<DWORD>(length - at), &written, nullptr) != 0;
      if (ok && written == 0 && !emptyBefore) {
        emptyBefore = true;
        continue;
      }
      if (!ok || written == 0) {
        error_ = GetLastError();
        if (error_ == 0) error_ = ERROR_WRITE_FAULT;
        end_ += at;  // what was written stays counted
        SetLastError(error_);
        return false;
      }
      at += written;
      emptyBefore = false;
    }
    end_ += length;
    return true;
  }

  HANDLE file_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
  uint64_t end_ = 0;
  DWORD error_ = 0;
};

}  // namespace

TransferResult RunTransfer(const TransferPlan& plan, HttpCancel* cancel) {
  TransferResult t;
  RetryLimits retryLimits;
  retryLimits.retries = plan.retries;
  retryLimits.retryTimeMs = plan.retryTimeMs;
  const ULONGLONG first = GetTickCount64();
  Backoff backoff(plan.retryDelayMs != 0 ? plan.retryDelayMs : kRetryDelayDefaultMs, kRetryDelayCapMs,
                  (static_cast<uint64_t>(plan.number) << 32) ^ first ^
                      static_cast<uint64_t>(GetCurrentThreadId()));
  FileWriter writer(plan.file);

  // What the file holds, and what guards it.
  uint64_t onDisk = plan.have;
  std::string validator = plan.validator;
  uint64_t knownTotal = UINT64_MAX;
  bool rangesRefused = false;
  HttpLimits limits;
  limits.maxBytes = UINT64_MAX;
  limits.stallMs = plan.stallMs;
  limits.stayOn = plan.stayOn;
  const uint32_t allowed = plan.retries + 1;

  for (uint32_t attempt = 1;; ++attempt) {
    // Cancelled before its turn came, or during the attempt before.
    if (cancel != nullptr && *cancel) {
      t.last = HttpResult();
      t.last.outcome = HttpOutcome::Cancelled;
      t.last.finalUrl = t.finalUrl;
      t.attempts = attempt - 1;
      return t;
    }
    const ResumeAsk ask = NextAsk(onDisk, validator, rangesRefused);
    if (ask.from == 0) onDisk = 0;
    if (!Truncate(plan.file, onDisk)) {
      t.last = HttpResult();
      t.last.outcome = HttpOutcome::SinkFailed;
      t.last.error = GetLastError();
      t.attempts = attempt;
      return t;
    }
    if (ask.from != 0) {
      LogLine("download %u: resuming at byte %llu (If-Range %s)", plan.number,
              static_cast<unsigned long long>(ask.from), ask.ifRange.c_str());
    }
    limits.range.from = ask.from;
    limits.range.ifRange = ask.ifRange;
    limits.range.knownTotal = knownTotal;
    writer.Restart(onDisk);
    bool started = false;
    t.last = plan.get(
        plan.url, limits,
        [&](const HttpBody& body) {
          // A 206 comes here only placed at the byte asked (PlaceBody).
          started = true;
          if (body.offset != onDisk) {
            // A 200 (the whole file) where the rest was asked for: from 0.
            LogLine("download %u: HTTP %lu sends the whole file, starting again from byte 0",
                    plan.number, static_cast<unsigned long>(body.status));
            if (!Truncate(plan.file, body.offset)) return false;
            onDisk = body.offset;
            writer.Restart(onDisk);
          }
          // A 206 keeps the validators the bytes came with; anything else brings its own.
          if (body.status != 206) validator = ResumeValidator(body.etag, body.lastModified);
          rangesRefused = body.acceptRanges == "none";
          knownTotal = body.hasTotal ? body.total : UINT64_MAX;
          if (plan.onValidator) plan.onValidator(validator);
          return true;
        },
        [&](const uint8_t* bytes, size_t length) { return writer.Add(bytes, length); }, cancel);
    // The bytes that came are in order and kept, whatever ended the attempt.
    if (!writer.Flush() && t.last.outcome != HttpOutcome::Cancelled) {
      t.last.outcome = HttpOutcome::SinkFailed;
    }
    writer.Release();
    if (t.last.outcome == HttpOutcome::SinkFailed && writer.error() != 0) t.last.error = writer.error();
    if (started) onDisk = writer.end();
    t.attempts = attempt;
    t.size = onDisk;
    t.finalUrl = t.last.finalUrl;
    if (t.last.outcome == HttpOutcome::Ok) return t;
    // A range past the file's end (416). Its If-Range held (else the answer
    // would have been the whole file), so when the file is as long as the
    // bytes on disk they are the whole file (a service stopped after the
    // last byte); otherwise they are not of this file as it stands: start
    // again from 0 at once.
    const bool pastTheEnd =
        t.last.outcome == HttpOutcome::Status && t.last.status == 416 && ask.from != 0;
    if (pastTheEnd && t.last.hasTotal && t.last.total == ask.from) {
      LogLine("download %u: the %llu bytes on disk are the whole file (HTTP 416)", plan.number,
              static_cast<unsigned long long>(ask.from));
      t.last.outcome = HttpOutcome::Ok;
      return t;
    }
    if (pastTheEnd) {
      // As a 200 to a Range would: the same attempt again, from byte 0 (it
      // asks no Range, so no second 416 comes of it).
      LogLine("download %u: HTTP 416, the bytes on disk are not of this file: starting again "
              "from byte 0",
              plan.number);
      onDisk = 0;
      validator.clear();
      --attempt;
      continue;
    }
    const uint64_t elapsed = GetTickCount64() - first;
    const RetryDecision d =
        DecideRetry(RowOf(t.last.outcome).attemptEnd, static_cast<int>(t.last.status), attempt - 1, elapsed,
                    t.last.hasRetryAfter, t.last.retryAfterMs, retryLimits, &backoff);
    if (!d.retry) return t;
    LogLine("download %u: attempt %u of %u in %.1f s after %s%s", plan.number, attempt + 1,
            allowed, static_cast<double>(d.delayMs) / 1000.0, Reason(t.last).c_str(),
            d.fromRetryAfter ? " (Retry-After)" : "");
    if (!Pause(d.delayMs, cancel)) {
      t.last = HttpResult();
      t.last.outcome = HttpOutcome::Cancelled;
      t.last.finalUrl = t.finalUrl;
      return t;
    }
  }
}

}  // namespace zxservice
