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

// Reading in pieces. A Feed (or ParseErrorLog) that is not final leaves
// fewer than kFeedCarryMax bytes unconsumed: a record still being written is
// left for later only while it is shorter than that, and a longer one is
// read on piece by piece, keeping the first kValueKept bytes of its value.
// Memory follows the records the log format allows, never the file.
constexpr size_t kFeedCarryMax = size_t{1} << 20;
constexpr size_t kValueKept = size_t{64} << 10;

// What the error parser carries from one piece to the next.
struct ErrorLogState {
  bool inLongLine = false;  // the bytes before the piece are a line too long
};

// An error line is exactly kErrorLineLength bytes long (CR LF included):
// bytes without a line feed that run past it are no error line, whatever
// follows.
// Parses the bytes of an error log starting at file offset `base`. With
// `final` false a last line without its CR LF is left for later while it is
// no longer than an error line; a longer one is damage at once (and, with a
// `state`, so is the rest of it in the next pieces). Returns how many bytes
// were consumed.
size_t ParseErrorLog(const char* data, size_t size, int file, uint64_t base, bool final,
                     std::vector<ErrorItem>* out, ErrorLogState* state = nullptr);

// One record or one damaged stretch of a trace log, in file order, as read
// back (the library's TraceRecord is the one it writes). A record is a head
// line, a key part, or both (the library writes some as one record, and a
// head-only record followed by a key-only one reads the same).
struct TraceItem {
  Place place;
  bool damaged;  // bytes that are no record; `note` says what
  bool hasHead;
  LogTime time;
  std::string head;
  bool hasKey;
  std::string key;
  std::string value;  // raw bytes, the first kValueKept of them
  uint64_t valueSize = 0;  // all of them (damaged: the stretch's length)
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
              std::vector<TraceItem>* out);

 private:
  // A record longer than what is kept back, read on in the next pieces:
  // `Fixed` a value of known length, `ToNext` one that runs to the next
  // record start.
  enum class Rest { None, Fixed, ToNext };
  enum class Why { Mismatch, NoHeader, TextCut, HeadCut, Damage };
  // A reader's answers besides a position: the bytes may be a record still
  // being written; no usable key begins there.
  static constexpr size_t kMore = SIZE_MAX;
  static constexpr size_t kNoKey = SIZE_MAX - 1;
  // One reader per kind of value (see log_parse.cpp).
  size_t ReadRecord(const char* data, size_t size, size_t pos, Place place, bool final,
                    std::vector<TraceItem>* out);
  size_t ReadHeadLine(const char* data, size_t size, size_t pos, bool final, TraceItem& record,
                      std::vector<TraceItem>* out);
  size_t ReadKeyPart(const char* data, size_t size, size_t pos, size_t at, bool final,
                     TraceItem& record, std::vector<TraceItem>* out);
  static size_t ChooseBodyLength(const char* p, size_t left, size_t valueAt, bool final,
                                 const std::vector<uint32_t>& pending);
  size_t ReadAnnounced(const char* data, size_t size, size_t pos, size_t valueAt,
                       uint32_t expected, bool final, TraceItem& record,
                       std::vector<TraceItem>* out);
  size_t ReadUnannounced(const char* data, size_t size, size_t pos, size_t valueAt, bool final,
                         TraceItem& record, std::vector<TraceItem>* out);
  size_t ReadText(const char* data, size_t size, size_t pos, size_t valueAt, bool final,
                  TraceItem& record, std::vector<TraceItem>* out);
  size_t ReadDamage(const char* data, size_t size, size_t pos, bool final, TraceItem& record,
                    std::vector<TraceItem>* out);
  void Emit(TraceItem&& record, std::vector<TraceItem>* out);
  void Keep(const char* data, size_t size);
  size_t Continue(const char* data, size_t size, size_t pos, bool final,
                  std::vector<TraceItem>* out);
  void Finish(std::vector<TraceItem>* out);
  void StartToNext(const TraceItem& record, Why why);
  Rest rest_ = Rest::None;
  Why why_ = Why::Damage;
  TraceItem partial_;
  uint64_t remaining_ = 0;  // Fixed: value bytes still to come
  uint32_t expected_ = 0;   // Fixed: the length the frame header announced
  char last_[2] = {0, 0};   // the value's last two bytes
  int partialFile_ = 0;
  uint64_t partialEnd_ = 0;  // file offset where the next piece must begin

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

// True when file 2 of the pair holds the older lines (`limit` and `reserve`:
// the library's, kErrorLogLimit and kErrorLogReserve or the trace's). The library fills
// file 1, then file 2, then empties the one modified longer ago: when
// exactly one file is full, that one is the older; otherwise the one
// modified longer ago, then the one whose last timestamp is earlier, then
// file 1.
bool SecondFileIsOlder(const PairFile& first, const PairFile& second, int32_t limit,
                       int32_t reserve);

}  // namespace zxlog
