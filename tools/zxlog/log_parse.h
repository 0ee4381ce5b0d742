// Reading the library's two logs from their bytes: error lines, trace
// records, and which file of a pair is the older. Pure code, fed piece by
// piece so that a file still being written can be followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "log/log_format.h"

namespace zxlog {

// Seconds since a fixed origin, good for ordering and differences of local
// log times (no calendar arithmetic beyond days of the month).
int64_t TimeKey(const LogTime& time);
// "YYYY/MM/DD hh:mm:ss", as the logs write it.
std::string FormatTime(const LogTime& time);
// Parses "YYYY/MM/DD hh:mm:ss" at `text` (exactly 19 characters); false
// when it is not of that form or a field is out of range.
bool ParseLogTime(const char* text, size_t size, LogTime* time);
// A time given on the command line: "YYYY/MM/DD", "YYYY-MM-DD", each
// optionally followed by " hh:mm[:ss]" or "Thh:mm[:ss]". Missing fields are
// 0 (or, with `end`, the end of the day or minute, for --until).
bool ParseUserTime(const std::string& text, bool end, LogTime* time);

// Where something came from: the file of the pair (its digit, 1 or 2) and
// the byte offset in it.
struct Place {
  int file;
  uint64_t offset;
};

// Bytes that could not be read as what the file should hold.
struct Damage {
  Place place;
  uint64_t length;
  std::string what;
};

struct ErrorLine {
  Place place;
  LogTime time;
  uint32_t rtn;
  uint32_t rsn;
  uint32_t error;
};

// One line or one damaged stretch of an error log, in file order.
struct ErrorItem {
  bool damaged;
  ErrorLine line;
  Damage damage;
};

// Parses the bytes of an error log starting at file offset `base`. With
// `final` false a last line without its CR LF is left for later. Returns
// how many bytes were consumed.
size_t ParseErrorLog(const char* data, size_t size, int file, uint64_t base, bool final,
                     std::vector<ErrorItem>* out);

// One record of the trace log: a head line, a key part, or both (the
// library writes some as one record, and a head-only record followed by a
// key-only one reads the same).
struct TraceRecord {
  Place place;
  bool damaged;  // bytes that are no record; `note` says what
  bool hasHead;
  LogTime time;
  std::string head;
  bool hasKey;
  std::string key;
  std::string value;  // raw bytes
  std::string note;   // a cut record, or one whose bytes differ from its frame header
};

// The record parser. Raw values (frame headers and bodies) can hold any
// byte, CR LF included: a body's end is found from the length its frame
// header announced ("write pipehead" / "read pipehead"), never from a line
// break. Keeps those lengths across calls and across the two files.
class TraceParser {
 public:
  // Parses `data` (file offset `base`); returns how many bytes were
  // consumed. With `final` false a record that may still be being written
  // is left for later.
  size_t Feed(const char* data, size_t size, int file, uint64_t base, bool final,
              std::vector<TraceRecord>* out);

 private:
  // Lengths announced by frame headers whose body record has not come yet,
  // in the order of the headers.
  std::vector<uint32_t> writeLengths_;
  std::vector<uint32_t> readLengths_;
};

// What the order of a pair's files is decided on.
struct PairFile {
  bool exists;
  int64_t size;
  int64_t modified;  // any monotonic clock of the file system
  int64_t lastTime;  // TimeKey of the last timestamp inside, or -1
};

// The library's limits and reserves (error and trace files).
constexpr int32_t kErrorFileLimit = 10240;
constexpr int32_t kErrorFileReserve = 256;
constexpr int32_t kTraceFileLimit = 204800;
constexpr int32_t kTraceFileReserve = 1024;

// True when file 2 of the pair holds the older lines. The library fills
// file 1, then file 2, then empties the one modified longer ago: when
// exactly one file is full, that one is the older; otherwise the one
// modified longer ago, then the one whose last timestamp is earlier, then
// file 1.
bool SecondFileIsOlder(const PairFile& first, const PairFile& second, int32_t limit,
                       int32_t reserve);

}  // namespace zxlog
