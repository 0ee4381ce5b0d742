/*
 * Turns samples of a growing byte count into a speed, and speeds, sizes and times left into short
 * text. Add trims the sample queue as it grows, and BytesPerSecond measures from the sample that
 * anchors the window up to the moment asked about, so both need the same forward-running clock. An
 * unknown speed or time is -1 throughout, which the text functions print as "-".
 */
#include "service/engine/transfer_rate.h"

#include <cmath>
#include <cstdio>

namespace zxservice {

namespace {

constexpr uint64_t kShortestMs = 200;

}  // namespace

RateMeter::RateMeter(uint32_t windowMs) : windowMs_(windowMs) {}

void RateMeter::Add(uint64_t nowMs, uint64_t bytes) {
  // A count or clock that goes back would make the unsigned differences in BytesPerSecond wrap to
  // huge values, so older samples are dropped.
  if (!samples_.empty() && (bytes < samples_.back().bytes || nowMs < samples_.back().ms))
    samples_.clear();
  samples_.push_back(Sample{nowMs, bytes});
  // Keep one sample at or before the window's start, as its anchor.
  while (samples_.size() > 2 && samples_[1].ms + windowMs_ <= nowMs) samples_.pop_front();
}

double RateMeter::BytesPerSecond(uint64_t nowMs) const {
  if (samples_.empty() || nowMs < samples_.back().ms) return -1;
  // The window ends now, so bytes that stopped coming count as time passing:
  // from the last sample at or before its start (or the first there is).
  const uint64_t start = nowMs > windowMs_ ? nowMs - windowMs_ : 0;
  const Sample* anchor = &samples_.front();
  for (const Sample& s : samples_) {
    if (s.ms > start) break;
    anchor = &s;
  }
  const uint64_t span = nowMs - anchor->ms;
  // Too short a span would turn one burst into a wild figure.
  if (span < kShortestMs) return -1;
  return static_cast<double>(samples_.back().bytes - anchor->bytes) * 1000.0 / static_cast<double>(span);
}

int64_t SecondsLeft(uint64_t bytes, uint64_t total, bool totalKnown, double bytesPerSecond) {
  if (!totalKnown) return -1;
  if (bytes >= total) return 0;
  // Written as a negation so that NaN is refused along with zero and negative speeds.
  if (!(bytesPerSecond > 0)) return -1;
  const double seconds = std::ceil(static_cast<double>(total - bytes) / bytesPerSecond);
  // Checked before the cast, since converting a double beyond the int64_t range is undefined.
  return seconds > 1e12 ? -1 : static_cast<int64_t>(seconds);
}

std::string BytesText(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 1023.95 KiB would print as "1024 KiB": take the next unit there.
  while (value >= 999.95 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
    // So 1000 KiB is shown as 0.98 MiB.
    value /= 1024;
    ++unit;
  }
  char text[32];
  // The limits sit where rounding would add a digit: 9.996 goes on to "%.1f" and prints as 10.0,
  // not 10.00.
  if (value < 9.995) {
    snprintf(text, sizeof(text), "%.2f %s", value, kUnits[unit]);
  } else if (value < 99.95) {
    snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
  } else {
    snprintf(text, sizeof(text), "%.0f %s", value, kUnits[unit]);
  }
  return text;
}

std::string RateText(double bytesPerSecond) {
  if (!(bytesPerSecond >= 0)) return "-";
  return BytesText(static_cast<uint64_t>(bytesPerSecond + 0.5)) + "/s";
}

std::string DurationText(int64_t seconds) {
  if (seconds < 0) return "-";
  char text[32];
  const int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  // From 100 hours on, minutes are dropped: 360000 s gives "4d 04h".
  if (h >= 100) {
    snprintf(text, sizeof(text), "%lldd %02lldh", static_cast<long long>(h / 24),
             static_cast<long long>(h % 24));
  } else if (h > 0) {
    snprintf(text, sizeof(text), "%lld:%02lld:%02lld", static_cast<long long>(h),
             static_cast<long long>(m), static_cast<long long>(s));
  } else {
    snprintf(text, sizeof(text), "%lld:%02lld", static_cast<long long>(m), static_cast<long long>(s));
  }
  return text;
}

}  // namespace zxservice
