// The service's fault modes (tools/service/README.md, "Fault modes"): what
// the pipe handler does wrong on purpose, for testing hosts. Pure header.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace zxservice {

// The functions a fault option applies to: a set of numbers, or all.
struct FunctionSet {
  bool all = false;
  std::set<int32_t> functions;
  bool Has(int32_t f) const { return all || functions.count(f) != 0; }
  bool Empty() const { return !all && functions.empty(); }
};

// --hang-wait is the function handlers' (FunctionOptions).
struct FaultOptions {
  std::vector<std::pair<FunctionSet, uint32_t>> delays;  // --delay F=MS
  uint32_t busyMs = 0;                                   // --busy MS
  FunctionSet dropAfterRequest, dropMidReply, shortReply, overlongHeader;
  uint32_t DelayFor(int32_t function) const {
    for (const auto& d : delays) {
      if (d.first.Has(function)) return d.second;
    }
    return 0;
  }
};

}  // namespace zxservice
