// When a download tries again, after how long, and from which byte: pure
// code (no platform calls), unit-tested natively; download_transfer.cpp runs
// the attempts.
//
// The back-off before retry n (1 = the second attempt) is
//   d = min(cap, base * 2^(n-1)), waited as a random point in [d/2, d]
// ("equal jitter": never less than half the schedule, so a crowd of clients
// spreads out without any of them hammering). base is --retry-delay (1 s by
// default), cap 30 s. A Retry-After from the server replaces the back-off
// exactly. No attempt starts later than --retry-time after the first: a
// back-off is cut to end there; a Retry-After that would end later ends the
// download at once with the attempt's value.
#pragma once

#include <cstdint>
#include <string>

#include "service/http/http_outcome.h"

namespace zxservice {

constexpr uint32_t kRetryDelayDefaultMs = 1000;
constexpr uint32_t kRetryDelayCapMs = 30000;

// Connection failures, drops, stalls, cuts and the statuses 408, 429, 500,
// 502, 503, 504 are worth another attempt; nothing else is.
bool IsTransient(AttemptEnd end, int status);

// The back-off schedule with its jitter, from a seed (the same seed gives
// the same delays).
class Backoff {
 public:
  Backoff(uint32_t baseMs, uint32_t capMs, uint64_t seed);
  // The delay before retry n (n from 1).
  uint32_t Delay(uint32_t retry);

 private:
  uint64_t Next();
  uint32_t baseMs_, capMs_;
  uint64_t state_;
};

struct RetryLimits {
  uint32_t retries = 5;        // attempts after the first
  uint64_t retryTimeMs = 300000;
};

struct RetryDecision {
  bool retry = false;
  uint64_t delayMs = 0;
  bool fromRetryAfter = false;  // the delay is the server's Retry-After
};

// After a failed attempt: `retriesDone` retries made so far, `elapsedMs`
// since the first attempt started, the attempt's Retry-After if any.
RetryDecision DecideRetry(AttemptEnd end, int status, uint32_t retriesDone, uint64_t elapsedMs,
                          bool hasRetryAfter, uint64_t retryAfterMs, const RetryLimits& limits,
                          Backoff* backoff);

// A validator that may guard a resume (a strong ETag, or an HTTP date as a
// Last-Modified).
bool UsableValidator(const std::string& validator);

// What the next attempt asks for.
struct ResumeAsk {
  uint64_t from = 0;    // 0: the whole file (the bytes on disk are dropped)
  std::string ifRange;  // the If-Range with the Range
};

// Resume from `onDisk` bytes when there are some, they came with a usable
// validator and the server did not say "Accept-Ranges: none"; otherwise
// start again from 0 (nothing would guard against a changed file).
ResumeAsk NextAsk(uint64_t onDisk, const std::string& validator, bool rangesRefused);

}  // namespace zxservice
