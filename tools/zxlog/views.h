// The three views of zxlog (errors, trace, stats) as text for people and
// as JSON (one object per event) for scripts.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <ostream>
#include <utility>
#include <string>
#include <vector>

#include "zxlog/events.h"

namespace zxlog {

// The files' names, to say where damage was found: index 1 and 2.
struct PairNames {
  std::string file[3];
};

void PrintErrorEvent(const ErrorEvent& event, const PairNames& names, std::ostream& out);
nlohmann::ordered_json ErrorEventJson(const ErrorEvent& event, const PairNames& names);

void PrintTraceEvent(const TraceEvent& event, const PairNames& names, std::ostream& out);
// An exchange on one line: function, what was asked, what came back, how far
// it got ("function 2 Tx_URLGetDataFile "readme.txt" -> result 0, image 72
// bytes; complete"), for a short look at the latest ones.
std::string ExchangeSummary(const Exchange& exchange);
nlohmann::ordered_json TraceEventJson(const TraceEvent& event, const PairNames& names);

// How many and which exchanges and failures the logs hold.
struct Stats {
  struct PerFunction {
    int32_t function;
    int exchanges;
    int unfinished;  // exchanges of the trace that stopped before the close
    int failures;    // failure events of the error log for its export
  };
  std::vector<PerFunction> functions;
  struct PerReason {
    uint32_t rtn;  // the innermost line's
    uint32_t rsn;
    int failures;
  };
  std::vector<PerReason> reasons;
  std::vector<Exchange> slowest;  // up to 5, longest first
  bool haveBusiest = false;
  LogTime busiestMinute{};
  int busiestCount = 0;
  int exchanges = 0;
  int failures = 0;
  int damaged = 0;  // stretches of either log that could not be read
};
// Counted event by event, so no log has to be held whole.
class StatsCounter {
 public:
  void Add(const TraceEvent& event);
  void Add(const ErrorEvent& event);
  Stats Result() const;

 private:
  Stats s_;
  std::map<int32_t, Stats::PerFunction> functions_;
  std::map<std::pair<uint32_t, uint32_t>, int> reasons_;
  std::map<int64_t, std::pair<LogTime, int>> minutes_;
};
void PrintStats(const Stats& stats, std::ostream& out);
nlohmann::ordered_json StatsJson(const Stats& stats);

// The table of operations and reasons as Markdown, as docs/logs.md holds it.
std::string CodesMarkdown();

}  // namespace zxlog
