/*
 * Builds the bytes of the log's error lines and trace records and decides which file of a pair
 * takes them. A trace record is first prepared, then either walked as a list of pieces or measured
 * and copied into one block; these steps must agree on its layout. The rotation starts from a name
 * that FormatLogFileName built and the digit index it returned, and reaches the disk only through
 * the callbacks it is given. No state is kept between calls.
 */
#include "log/log_format.h"

#include <cstdio>
#include <cstring>

namespace {

// Length of `text`, looking at no more than `max` bytes.
size_t BoundedLength(const char* text, size_t max) {
  size_t n = 0;
  while (n < max && text[n] != '\0') ++n;
  return n;
}

// snprintf's result as the number of bytes actually stored.
size_t Stored(int result, size_t capacity) {
  if (result < 0) return 0;
  const size_t n = static_cast<size_t>(result);
  // A cut result reports the length the whole text would have had: 200 for a buffer of 128 becomes
  // 127, the bytes before the terminator.
  return n < capacity ? n : capacity - 1;
}

constexpr char kTraceDigitMarker = 'F';

// What a LogWriter configured with a null prefix names its files; the
// library's own logger always passes kLibraryLogPrefix.
constexpr char kNullPrefixName[] = "morvix";

}  // namespace

int LogDirectoryLength(const char* directory) {
  if (directory == nullptr || directory[0] == '\0') return -1;
  const size_t n = BoundedLength(directory, kLogDirectorySize);
  // A scan that finds no terminator in 260 bytes returns 260 and is refused, so 259 characters is
  // the longest directory accepted.
  if (n + 1 > kLogDirectorySize) return -1;
  return static_cast<int>(n);
}

void StoreLogPrefix(const char* prefix, char out[kLogPrefixSize]) {
  // At most 8 of the 12 bytes are overwritten below, so this fill supplies the terminator.
  memset(out, 0, kLogPrefixSize);
  const char* source = prefix != nullptr ? prefix : kNullPrefixName;
  memcpy(out, source, BoundedLength(source, kLogPrefixMax));
}

bool LogLimitsUsable(int32_t errorLimit, int32_t traceLimit, int32_t errorReserve,
                     int32_t traceReserve) {
  return errorLimit > 0 && traceLimit > 0 && errorReserve > 0 && traceReserve > 0;
}

size_t FormatErrorLine(const LogTime& t, uint32_t rtn, uint32_t rsn, uint32_t error,
                       char out[kErrorLineSize]) {
  const int n =
      snprintf(out, kErrorLineSize,
               "%4d/%02d/%02d %02d:%02d:%02d qorn_rtn=%04X qorn_rsn=%04X error=%08X\r\n", t.year,
               t.month, t.day, t.hour, t.minute, t.second, static_cast<unsigned>(rtn & 0xFFFFu),
               static_cast<unsigned>(rsn & 0xFFFFu), static_cast<unsigned>(error));
  return Stored(n, kErrorLineSize);
}

size_t FormatHeadLine(const LogTime& t, const char* head, char out[kHeadLineSize]) {
  const size_t stamp = Stored(snprintf(out, kHeadLineSize, "%4d/%02d/%02d %02d:%02d:%02d  ", t.year,
                                       t.month, t.day, t.hour, t.minute, t.second),
                              kHeadLineSize);
  // CR LF and the terminator always fit: the stamp is at most 73 bytes.
  const size_t room = kHeadLineSize - 1 - 2 - stamp;
  // The usual stamp is 21 bytes, which leaves 260 - 3 - 21 = 236 for the head.
  const size_t n = head != nullptr ? BoundedLength(head, room) : 0;
  if (n > 0) memcpy(out + stamp, head, n);
  memcpy(out + stamp + n, "\r\n", 3);
  return stamp + n + 2;
}

size_t TraceValueLength(const char* value, int32_t length) {
  if (value == nullptr) return 0;
  if (length == -1) return strlen(value);
  if (length > 0) return static_cast<size_t>(length);
  return 0;
}

// Only the head line is copied. The record keeps the caller's key and value pointers, so both must
// outlive it.
void PrepareTraceRecord(const LogTime& time, const char* head, const char* key, const char* value,
                        int32_t length, TraceRecord* record) {
  record->headLength = head != nullptr ? FormatHeadLine(time, head, record->headLine) : 0;
  if (head == nullptr) record->headLine[0] = '\0';
  record->key = key;
  record->keyLength = key != nullptr ? strlen(key) : 0;
  record->value = key != nullptr ? value : nullptr;
  record->valueLength = key != nullptr ? TraceValueLength(value, length) : 0;
}

size_t TraceRecordPieces(const TraceRecord& r, LogPiece pieces[kTracePiecesMax]) {
  size_t n = 0;
  const auto add = [&](const char* data, size_t size) {
    // Skipping empty pieces also keeps a null value, whose length is 0, away from memcpy.
    if (size > 0) pieces[n++] = LogPiece{data, size};
  };
  add(r.headLine, r.headLength);
  if (r.key != nullptr) {
    add("<", 1);
    add(r.key, r.keyLength);
    add(">", 1);
    add(r.value, r.valueLength);
    add("\r\n", 2);
  }
  return n;
}

uint64_t TraceRecordSize(const TraceRecord& r) {
  uint64_t total = r.headLength;
  // The 4 counts "<", ">", CR and LF, so key "funcid" with a 2-byte value takes 12.
  // CopyTraceRecord checks no bounds and relies on this sum matching the pieces.
  if (r.key != nullptr) total += uint64_t{r.keyLength} + r.valueLength + 4;
  return total;
}

void CopyTraceRecord(const TraceRecord& r, char* out) {
  LogPiece pieces[kTracePiecesMax];
  const size_t n = TraceRecordPieces(r, pieces);
  for (size_t i = 0; i < n; ++i) {
    memcpy(out, pieces[i].data, pieces[i].size);
    out += pieces[i].size;
  }
}

void FormatAddress(const unsigned char a[4], char out[kAddressTextSize]) {
  snprintf(out, kAddressTextSize, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
}

// For directory "D:\ADM", prefix "zendarix" and a trace file the name is "D:\ADM\zendarix.F1" and
// the result 17. A real digit always follows the backslash, so 0 can only mean failure.
size_t FormatLogFileName(const char* directory, const char* prefix, LogKind kind,
                         char out[kLogPathSize]) {
  const size_t dirLength = BoundedLength(directory, kLogPathSize);
  // The prefix takes at most 8 characters and "\", ".", "F" and the digit
  // the rest of the 12.
  if (dirLength + 12 >= kLogPathSize) {
    out[0] = '\0';
    return 0;
  }
  const size_t prefixLength = BoundedLength(prefix, kLogPrefixMax);
  size_t n = 0;
  memcpy(out, directory, dirLength);
  n += dirLength;
  out[n++] = '\\';
  memcpy(out + n, prefix, prefixLength);
  n += prefixLength;
  out[n++] = '.';
  if (kind == LogKind::Trace) out[n++] = kTraceDigitMarker;
  const size_t digit = n;
  out[n++] = '1';
  out[n] = '\0';
  return digit;
}

bool LogFileHasRoom(int64_t size, int32_t reserve, int32_t limit) {
  // With the error log's values the bound is 10240 - 256 = 9984: a file of 9983 bytes takes
  // another record, one of 9984 does not.
  return size < int64_t{limit} - reserve;
}

int ChooseLogFileToEmpty(int64_t modified1, int64_t modified2) {
  return modified1 <= modified2 ? 1 : 2;
}

int OpenRotatingLogFile(char* path, size_t digitIndex, int32_t limit, int32_t reserve,
                        const LogFileSystem& fs) {
  int64_t modified[2] = {0, 0};
  bool full[2] = {false, false};
  for (int candidate = 1; candidate <= 2; ++candidate) {
    path[digitIndex] = static_cast<char>('0' + candidate);
    LogFileStatus status{};
    if (!fs.readStatus(fs.context, path, &status)) {
      if (fs.open(fs.context, path, true)) return candidate;
    } else if (LogFileHasRoom(status.size, reserve, limit)) {
      if (fs.open(fs.context, path, false)) return candidate;
    } else {
      modified[candidate - 1] = status.modified;
      full[candidate - 1] = true;
    }
  }
  // With both full and modified at 500 and 300, file 2 is chosen; should it fail to open, the
  // other is 3 - 2 = 1.
  const int chosen = ChooseLogFileToEmpty(modified[0], modified[1]);
  path[digitIndex] = static_cast<char>('0' + chosen);
  if (fs.open(fs.context, path, true)) return chosen;
  // The chosen file is held elsewhere: the other one is emptied instead, if
  // it is full and so not tried yet. A line is lost only when neither file
  // of the pair can be written.
  const int other = 3 - chosen;
  if (!full[other - 1]) return 0;
  path[digitIndex] = static_cast<char>('0' + other);
  return fs.open(fs.context, path, true) ? other : 0;
}
