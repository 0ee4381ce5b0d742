#include "rig/log_files.h"

#include <cstdio>

#include "rig/host_fixture.h"

namespace rig {

std::vector<std::string> ReadLogLines(const std::string& path) {
  std::vector<std::string> lines;
  std::string bytes;
  if (!ReadWholeFile(path, &bytes)) return lines;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(bytes.substr(start));
      break;
    }
    lines.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::string ErrorTail(uint32_t rtn, uint32_t rsn, uint32_t error) {
  char text[64];
  // Only the low 16 bits of the two codes are printed: 0x12345 gives 2345.
  snprintf(text, sizeof(text), "qorn_rtn=%04X qorn_rsn=%04X error=%08X",
           static_cast<unsigned>(rtn & 0xFFFF), static_cast<unsigned>(rsn & 0xFFFF),
           static_cast<unsigned>(error));
  return text;
}

bool MatchesTimestamped(const std::string& line, const std::string& rest) {
  // "YYYY/MM/DD hh:mm:ss" is 19 characters.
  if (line.size() != 19 + rest.size() || line.compare(19, std::string::npos, rest) != 0) {
    return false;
  }
  int year, month, day, hour, minute, second;
  char tail;
  // The seventh conversion takes the first character of rest, so an empty rest does not match.
  if (sscanf(line.c_str(), "%4d/%2d/%2d %2d:%2d:%2d%c", &year, &month, &day, &hour, &minute,
             &second, &tail) != 7) {
    return false;
  }
  // %2d also accepts a single digit, which shifts what follows: in 2024/1/05 index 7 holds 0, not
  // a slash.
  for (size_t i : {4u, 7u}) {
    if (line[i] != '/') return false;
  }
  if (line[10] != ' ' || line[13] != ':' || line[16] != ':') return false;
  return year >= 2000 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 &&
         minute <= 59 && second <= 60;
}

std::vector<ErrorEntry> ReadErrorEntries(const std::string& path) {
  std::vector<ErrorEntry> entries;
  for (const std::string& line : ReadLogLines(path)) {
    unsigned rtn = 0, rsn = 0, error = 0;
    ErrorEntry entry{0xFFFFFFFF, 0xFFFFFFFF, 0};
    // Scanning is lenient about digit count and case, so the values are formatted again and
    // compared with the line: rtn=1 scans as 1 but is rebuilt as 0001, and the entry keeps its
    // marker values.
    if (line.size() > 19 &&
        sscanf(line.c_str() + 19, " qorn_rtn=%4X qorn_rsn=%4X error=%8X", &rtn, &rsn, &error) == 3 &&
        MatchesTimestamped(line, ErrorTail(rtn, rsn, error).insert(0, " "))) {
      entry = ErrorEntry{rtn, rsn, error};
    }
    entries.push_back(entry);
  }
  return entries;
}

std::vector<ErrorCode> ReadErrorCodes(const std::string& path) {
  std::vector<ErrorCode> codes;
  for (const ErrorEntry& e : ReadErrorEntries(path)) codes.emplace_back(e.rtn, e.rsn);
  return codes;
}

std::vector<std::string> ReadTraceLines(const std::string& path) {
  std::vector<std::string> lines;
  for (const std::string& line : ReadLogLines(path)) {
    // Two blanks after the timestamp mark a head line. One with an implausible time is kept whole.
    if (line.size() > 21 && line.compare(19, 2, "  ") == 0 &&
        MatchesTimestamped(line, line.substr(19))) {
      lines.push_back(line.substr(19));
    } else {
      lines.push_back(line);
    }
  }
  return lines;
}

std::vector<std::string> ReadTraceValues(const std::string& path, const std::string& key) {
  const std::string prefix = "<" + key + ">";
  std::vector<std::string> values;
  for (const std::string& line : ReadTraceLines(path)) {
    if (line.compare(0, prefix.size(), prefix) == 0) values.push_back(line.substr(prefix.size()));
  }
  return values;
}

}  // namespace rig
