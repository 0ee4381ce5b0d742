// A clock for the service's log in tests: 2027-01-04 13:37:35.000 at the
// first look, a millisecond later at each one after it, so that a second
// one replays the stamps a log took.
#pragma once

#include "service/rotating_log.h"

namespace zxtest {

struct StepClock {
  uint64_t ticks = 0;
  zxservice::LogStamp operator()() {
    zxservice::LogStamp s;
    const uint64_t ms = ticks++;
    s.local = LogTime{2027, 1, 4, 13, 37, static_cast<int>(35 + ms / 1000 % 20)};
    s.millisecond = static_cast<int>(ms % 1000);
    s.tickMs = ms;
    return s;
  }
};

}  // namespace zxtest
