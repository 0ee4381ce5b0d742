#include "service/engine/retry_policy.h"

#include <algorithm>

#include "service/http/http_response.h"

namespace zxservice {

bool IsTransient(AttemptEnd end, int status) {
  switch (end) {
    case AttemptEnd::ConnectFailed:
    case AttemptEnd::Dropped:
    case AttemptEnd::Stalled:
    case AttemptEnd::CutShort:
      return true;
    case AttemptEnd::Status:
      return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
             status == 504;
    case AttemptEnd::Ok:
    case AttemptEnd::Final:
    case AttemptEnd::Cancelled:
      return false;
  }
  return false;
}

Backoff::Backoff(uint32_t baseMs, uint32_t capMs, uint64_t seed)
    : baseMs_(baseMs), capMs_(std::max(capMs, baseMs)), state_(seed) {}

// splitmix64: a good spread from any seed, 0 included.
uint64_t Backoff::Next() {
  uint64_t z = (state_ += UINT64_C(0x9E3779B97F4A7C15));
  z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
  z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
  return z ^ (z >> 31);
}

uint32_t Backoff::Delay(uint32_t retry) {
  uint64_t d = baseMs_;
  for (uint32_t i = 1; i < retry && d < capMs_; ++i) d *= 2;
  d = std::min<uint64_t>(d, capMs_);
  const uint64_t half = d / 2;
  return static_cast<uint32_t>(half + Next() % (d - half + 1));
}

RetryDecision DecideRetry(AttemptEnd end, int status, uint32_t retriesDone, uint64_t elapsedMs,
                          bool hasRetryAfter, uint64_t retryAfterMs, const RetryLimits& limits,
                          Backoff* backoff) {
  RetryDecision d;
  if (!IsTransient(end, status) || retriesDone >= limits.retries ||
      elapsedMs >= limits.retryTimeMs)
    return d;
  const uint64_t left = limits.retryTimeMs - elapsedMs;
  if (hasRetryAfter) {
    if (retryAfterMs > left) return d;
    d.delayMs = retryAfterMs;
    d.fromRetryAfter = true;
  } else {
    d.delayMs = std::min<uint64_t>(backoff->Delay(retriesDone + 1), left);
  }
  d.retry = true;
  return d;
}

bool UsableValidator(const std::string& validator) {
  int64_t when = 0;
  return IsStrongEtag(validator) || ParseHttpDate(validator, &when);
}

ResumeAsk NextAsk(uint64_t onDisk, const std::string& validator, bool rangesRefused) {
  ResumeAsk ask;
  if (onDisk == 0 || rangesRefused || !UsableValidator(validator)) return ask;
  ask.from = onDisk;
  ask.ifRange = validator;
  return ask;
}

}  // namespace zxservice
