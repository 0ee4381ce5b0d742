// How fast a transfer goes and how long it has left, from its byte count
// as it is looked at over time, and these figures as people read them.
// Pure code with the clock given: the service's status report and zxhost's
// progress line measure the same way.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace zxservice {

// The speed over the last `windowMs` (5 s): the bytes that came in that
// time over that time, so a transfer that stalls slows down in the figure
// too, and a burst does not make it leap. A count that goes down (the
// transfer started again from 0) starts the measure again.
class RateMeter {
 public:
  explicit RateMeter(uint32_t windowMs = 5000);
  // The transfer's bytes so far, at `nowMs` (a steady clock).
  void Add(uint64_t nowMs, uint64_t bytes);
  // Bytes per second up to `nowMs`; -1 until it has been looked at over at
  // least a fifth of a second.
  double BytesPerSecond(uint64_t nowMs) const;

 private:
  struct Sample {
    uint64_t ms;
    uint64_t bytes;
  };
  const uint32_t windowMs_;
  std::deque<Sample> samples_;
};

// Whole seconds left to `total` at `bytesPerSecond`, rounded up; 0 when
// done; -1 when not known (no total, or no speed).
int64_t SecondsLeft(uint64_t bytes, uint64_t total, bool totalKnown, double bytesPerSecond);

// "512 B", "1.50 KiB", "10.0 MiB", "327 GiB": three figures from KiB on.
std::string BytesText(uint64_t bytes);
// "1.2 MiB/s"; "-" when not known.
std::string RateText(double bytesPerSecond);
// "0:05", "12:34", "1:02:03", "2d 03h" past 100 hours; "-" when not known.
std::string DurationText(int64_t seconds);

}  // namespace zxservice
