// File times (FILETIME: 100-ns ticks since 1601-01-01 UTC) as plain numbers,
// for the library's tools.
#pragma once

#include <windows.h>

#include <cstdint>

// The ticks of `time` as one number.
inline int64_t FileTimeTicks(const FILETIME& time) {
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                              time.dwLowDateTime);
}

// Seconds since 1970-01-01 UTC.
inline int64_t UnixSeconds(const FILETIME& time) {
  return static_cast<int64_t>(static_cast<uint64_t>(FileTimeTicks(time)) / 10000000u) -
         INT64_C(11644473600);
}

// The system clock, in seconds since 1970-01-01 UTC.
inline int64_t UnixNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return UnixSeconds(now);
}
