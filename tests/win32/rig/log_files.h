// Reading what the library wrote to its logs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rig {

// The lines of a log file, each without its CR LF; empty when the file does
// not exist. A last line without CR LF is returned as it is.
std::vector<std::string> ReadLogLines(const std::string& path);

// The expected error line without its timestamp:
// "qorn_rtn=%04X qorn_rsn=%04X error=%08X".
std::string ErrorTail(uint32_t rtn, uint32_t rsn, uint32_t error);

// True when `line` is "YYYY/MM/DD hh:mm:ss" + `rest`, the time plausible.
bool MatchesTimestamped(const std::string& line, const std::string& rest);

// The lines of an error log, parsed. A line not of the error line's exact
// form (timestamp included) comes back as {0xFFFFFFFF, 0xFFFFFFFF, 0}.
struct ErrorEntry {
  uint32_t rtn;
  uint32_t rsn;
  uint32_t error;
  bool operator==(const ErrorEntry& o) const {
    return rtn == o.rtn && rsn == o.rsn && error == o.error;
  }
};
std::vector<ErrorEntry> ReadErrorEntries(const std::string& path);

// Just the (rtn, rsn) of each line, for chains whose last-error values the
// platform decides.
using ErrorCode = std::pair<uint32_t, uint32_t>;
std::vector<ErrorCode> ReadErrorCodes(const std::string& path);

// Trace records: each line of the file, a head line reduced to "  head" with
// its timestamp checked, key lines kept as they are.
std::vector<std::string> ReadTraceLines(const std::string& path);
// The values of the trace records with `key` ("pipeserver"), in order.
std::vector<std::string> ReadTraceValues(const std::string& path, const std::string& key);

}  // namespace rig
