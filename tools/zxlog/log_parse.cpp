#include "zxlog/log_parse.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "wire/frame.h"

namespace zxlog {
namespace {

bool Digits(const char* p, int n, int* value) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  *value = v;
  return true;
}

bool TimeInRange(const LogTime& t) {
  return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour <= 23 &&
         t.minute <= 59 && t.second <= 60;
}

bool HexDigits(const char* p, int n, uint32_t* value) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = p[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    v = (v << 4) | d;
  }
  *value = v;
  return true;
}

// "YYYY/MM/DD hh:mm:ss qorn_rtn=XXXX qorn_rsn=XXXX error=XXXXXXXX"
constexpr size_t kErrorLineText = kErrorLineLength - 2;

bool ParseErrorText(const char* p, size_t n, ErrorLine* line) {
  if (n != kErrorLineText) return false;
  if (!ParseLogTime(p, 19, &line->time)) return false;
  return memcmp(p + 19, " qorn_rtn=", 10) == 0 && HexDigits(p + 29, 4, &line->rtn) &&
         memcmp(p + 33, " qorn_rsn=", 10) == 0 && HexDigits(p + 43, 4, &line->rsn) &&
         memcmp(p + 47, " error=", 7) == 0 && HexDigits(p + 54, 8, &line->error);
}

// ---- Trace records ------------------------------------------------------

constexpr size_t kTimeText = 19;
constexpr size_t kHeadPrefix = kTimeText + 2;  // the time and two spaces
constexpr size_t kKeyMax = 64;
constexpr size_t kTextValueMax = 4096;
constexpr size_t kPendingMax = 64;

const char* const kKnownKeys[] = {kKeyFunction,  kKeyPipeName,  kKeyPipeHandle,
                                  kKeyPipeServer, kKeyWriteHead, kKeyWriteData,
                                  kKeyReadHead,  kKeyReadData,  kKeyComputerName,
                                  kKeyIpAddress};

bool IsHeadStart(const char* p, size_t n) {
  LogTime t;
  return n >= kHeadPrefix && ParseLogTime(p, kTimeText, &t) && p[19] == ' ' && p[20] == ' ';
}

// "<" a key the library writes ">".
bool IsKnownKeyStart(const char* p, size_t n) {
  if (n < 2 || p[0] != '<') return false;
  for (const char* key : kKnownKeys) {
    const size_t k = strlen(key);
    if (n >= k + 2 && memcmp(p + 1, key, k) == 0 && p[k + 1] == '>') return true;
  }
  return false;
}

bool IsRecordStart(const char* p, size_t n) { return IsHeadStart(p, n) || IsKnownKeyStart(p, n); }

// The next record start at or after `from`, or `size` when none.
size_t FindRecordStart(const char* data, size_t size, size_t from) {
  for (size_t i = from; i < size; ++i) {
    if ((data[i] == '<' || (data[i] >= '0' && data[i] <= '9')) &&
        IsRecordStart(data + i, size - i)) {
      return i;
    }
  }
  return size;
}

// Position of "\r\n" in [from, limit), or npos.
size_t FindLineEnd(const char* data, size_t from, size_t limit) {
  for (size_t i = from; i + 1 < limit; ++i) {
    if (data[i] == '\r' && data[i + 1] == '\n') return i;
  }
  return std::string::npos;
}

bool IsRawKey(const std::string& key) {
  return key == kKeyWriteHead || key == kKeyReadHead || key == kKeyWriteData ||
         key == kKeyReadData;
}

// The end of a value that runs to the next record at `start`: a CR LF right
// before it is not part of the value.
size_t EndBeforeLineBreak(const char* p, size_t valueAt, size_t start) {
  if (start >= valueAt + 2 && p[start - 2] == '\r' && p[start - 1] == '\n') return start - 2;
  return start;
}

std::string Plural(uint64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

void SetValue(TraceItem* record, const char* bytes, size_t size) {
  record->value.assign(bytes, size < kValueKept ? size : kValueKept);
  record->valueSize = size;
}

}  // namespace

int64_t TimeKey(const LogTime& t) {
  // Days as if every month had 31 days: monotonic, and exact for
  // differences within a month.
  const int64_t days = (static_cast<int64_t>(t.year) * 12 + (t.month - 1)) * 31 + (t.day - 1);
  return ((days * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
}

std::string FormatTime(const LogTime& t) {
  char text[32];
  snprintf(text, sizeof(text), "%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
           t.minute, t.second);
  return text;
}

bool ParseLogTime(const char* p, size_t n, LogTime* time) {
  if (n < kTimeText) return false;
  LogTime t{};
  if (p[4] != '/' || p[7] != '/' || p[10] != ' ' || p[13] != ':' || p[16] != ':') return false;
  // The library writes the year with "%4d": a leading space is possible in
  // principle, never in practice; only digits are taken.
  if (!Digits(p, 4, &t.year) || !Digits(p + 5, 2, &t.month) || !Digits(p + 8, 2, &t.day) ||
      !Digits(p + 11, 2, &t.hour) || !Digits(p + 14, 2, &t.minute) ||
      !Digits(p + 17, 2, &t.second) || !TimeInRange(t)) {
    return false;
  }
  *time = t;
  return true;
}

bool ParseUserTime(const std::string& text, bool end, LogTime* time) {
  LogTime t{};
  const char* p = text.c_str();
  const size_t n = text.size();
  if (n < 10 || (p[4] != '/' && p[4] != '-') || p[7] != p[4]) return false;
  if (!Digits(p, 4, &t.year) || !Digits(p + 5, 2, &t.month) || !Digits(p + 8, 2, &t.day)) {
    return false;
  }
  t.hour = end ? 23 : 0;
  t.minute = end ? 59 : 0;
  t.second = end ? 59 : 0;
  if (n > 10) {
    if ((p[10] != ' ' && p[10] != 'T') || (n != 16 && n != 19) || p[13] != ':') return false;
    if (!Digits(p + 11, 2, &t.hour) || !Digits(p + 14, 2, &t.minute)) return false;
    t.second = end ? 59 : 0;
    if (n == 19 && (p[16] != ':' || !Digits(p + 17, 2, &t.second))) return false;
  }
  if (!TimeInRange(t)) return false;
  *time = t;
  return true;
}

size_t ParseErrorLog(const char* data, size_t size, int file, uint64_t base, bool final,
                     std::vector<ErrorItem>* out, ErrorLogState* state) {
  size_t pos = 0;
  while (pos < size) {
    const char* lf = static_cast<const char*>(memchr(data + pos, '\n', size - pos));
    const bool longLine = state != nullptr && state->inLongLine;
    // A line still being written, shorter than a line can be, waits.
    if (lf == nullptr && !final && !longLine && size - pos <= kErrorLineLength) break;
    const size_t end = lf != nullptr ? static_cast<size_t>(lf - data) : size;
    size_t textEnd = end;
    const bool crlf = lf != nullptr && end > pos && data[end - 1] == '\r';
    if (crlf) --textEnd;
    ErrorItem item{};
    item.line.place = Place{file, base + pos};
    if (!longLine && crlf && ParseErrorText(data + pos, textEnd - pos, &item.line)) {
      out->push_back(item);
    } else {
      item.damaged = true;
      item.damage.place = item.line.place;
      item.damage.length = (lf != nullptr ? end + 1 : end) - pos;
      const bool cut = lf == nullptr && final && !longLine && size - pos <= kErrorLineLength;
      item.damage.what =
          cut ? "a line cut short (no CR LF at the end of the file)" : "not an error line";
      if (state != nullptr) state->inLongLine = lf == nullptr && !final;
      // Runs of damaged lines are reported as one stretch.
      if (!out->empty() && out->back().damaged &&
          out->back().damage.place.file == file &&
          out->back().damage.place.offset + out->back().damage.length == base + pos &&
          out->back().damage.what == item.damage.what) {
        out->back().damage.length += item.damage.length;
      } else {
        out->push_back(item);
      }
    }
    pos = lf != nullptr ? end + 1 : end;
  }
  return pos;
}

void TraceParser::Keep(const char* data, size_t size) {
  if (size == 0) return;
  std::string& kept = why_ == Why::HeadCut ? partial_.head : partial_.value;
  if (kept.size() < kValueKept) kept.append(data, std::min(size, kValueKept - kept.size()));
  partial_.valueSize += size;
  if (size >= 2) {
    last_[0] = data[size - 2];
    last_[1] = data[size - 1];
  } else if (size == 1) {
    last_[0] = last_[1];
    last_[1] = data[0];
  }
}

// Every record goes out here: a frame header's announced length is kept for
// the body that follows.
void TraceParser::Emit(TraceItem&& record, std::vector<TraceItem>* out) {
  if (record.key == kKeyWriteHead || record.key == kKeyReadHead) {
    const bool write = record.key == kKeyWriteHead;
    std::vector<uint32_t>& pending = write ? writeLengths_ : readLengths_;
    if (record.value.size() == kFrameHeaderSize) {
      pending.push_back(
          DecodeFrameHeader(reinterpret_cast<const uint8_t*>(record.value.data())).length);
      // Headers whose body never came (a failed exchange) are let go.
      if (pending.size() > kPendingMax) pending.erase(pending.begin());
    }
  }
  out->push_back(std::move(record));
}

void TraceParser::Finish(std::vector<TraceItem>* out) {
  if (rest_ == Rest::None) return;
  TraceItem& r = partial_;
  if (rest_ == Rest::Fixed) {
    r.note = "the record is cut: " + std::to_string(r.valueSize) + " of " +
             Plural(expected_, "byte") + " present";
  } else {
    // A CR LF right before the next record ends the value; it is not part of it.
    if ((why_ == Why::Mismatch || why_ == Why::NoHeader) && r.valueSize >= 2 &&
        last_[0] == '\r' && last_[1] == '\n') {
      r.valueSize -= 2;
      if (r.value.size() > r.valueSize) r.value.resize(static_cast<size_t>(r.valueSize));
    }
    switch (why_) {
      case Why::Mismatch:
        r.note = "the record holds " + Plural(r.valueSize, "byte") +
                 " where its frame header announced " + std::to_string(expected_);
        break;
      case Why::NoHeader:
        r.note = "its frame header is not in the log: length taken from the next record";
        break;
      case Why::TextCut:
        r.note = "the record is cut (no CR LF)";
        break;
      case Why::HeadCut:
        r.note = "the head line is cut (no CR LF)";
        break;
      case Why::Damage:
        r.damaged = true;
        r.note = Plural(r.valueSize, "byte") + " that are no trace record";
        break;
    }
  }
  if (why_ == Why::HeadCut) r.valueSize = 0;
  Emit(std::move(r), out);
  partial_ = TraceItem{};
  rest_ = Rest::None;
}

void TraceParser::StartToNext(const TraceItem& record, Why why) {
  partial_ = record;
  partial_.value.clear();
  partial_.valueSize = 0;
  if (why == Why::HeadCut) partial_.head.clear();
  rest_ = Rest::ToNext;
  why_ = why;
  last_[0] = last_[1] = 0;
}

// Goes on with the record begun in an earlier piece; returns where it ended
// (or, not ended yet, how far the piece was used).
size_t TraceParser::Continue(const char* data, size_t size, size_t pos, bool final,
                             std::vector<TraceItem>* out) {
  if (rest_ == Rest::Fixed) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, size - pos));
    Keep(data + pos, take);
    remaining_ -= take;
    pos += take;
    if (remaining_ != 0 || size - pos < 2) {
      if (!final) return pos;
      Finish(out);
      return size;
    }
    if (data[pos] == '\r' && data[pos + 1] == '\n') {
      rest_ = Rest::None;
      Emit(std::move(partial_), out);
      partial_ = TraceItem{};
      return pos + 2;
    }
    // The bytes do not end where the frame header said: up to the next record.
    rest_ = Rest::ToNext;
    why_ = Why::Mismatch;
  }
  const size_t next = FindRecordStart(data, size, pos);
  if (next < size || final) {
    Keep(data + pos, next - pos);
    Finish(out);
    return next;
  }
  // A record start may begin in the last bytes and show only with more.
  const size_t held = std::min(size - pos, kHeadPrefix);
  Keep(data + pos, size - held - pos);
  return size - held;
}

size_t TraceParser::Feed(const char* data, size_t size, int file, uint64_t base, bool final,
                         std::vector<TraceItem>* out) {
  size_t pos = 0;
  if (rest_ != Rest::None && size != 0 && (file != partialFile_ || base != partialEnd_)) {
    // What follows is not the rest of that record (another file, or the
    // file emptied meanwhile): it ended where the last piece did.
    Finish(out);
  }
  if (rest_ != Rest::None) pos = Continue(data, size, pos, final, out);
  while (rest_ == Rest::None && pos < size) {
    const size_t next = ReadRecord(data, size, pos, Place{file, base + pos}, final, out);
    if (next == kMore) break;
    pos = next;
  }
  if (rest_ != Rest::None) {
    partialFile_ = file;
    partialEnd_ = base + pos;
  }
  return pos;
}

// The readers of one record begun at `pos`. Each returns where the next
// record begins (or, a record read on in the next pieces, how far the piece
// was used), or kMore when the bytes from `pos` may be a record still being
// written; `valueAt` and `at` count from `pos`.

size_t TraceParser::ReadRecord(const char* data, size_t size, size_t pos, Place place, bool final,
                               std::vector<TraceItem>* out) {
  TraceItem record{};
  record.place = place;
  if (IsHeadStart(data + pos, size - pos)) return ReadHeadLine(data, size, pos, final, record, out);
  const size_t next = ReadKeyPart(data, size, pos, 0, final, record, out);
  if (next != kNoKey) return next;
  return ReadDamage(data, size, pos, final, record, out);
}

// "YYYY/MM/DD hh:mm:ss  head" CR LF, and the key part that may follow in the
// same record.
size_t TraceParser::ReadHeadLine(const char* data, size_t size, size_t pos, bool final,
                                 TraceItem& record, std::vector<TraceItem>* out) {
  const char* p = data + pos;
  const size_t left = size - pos;
  const size_t limit = left < kHeadLineSize ? left : kHeadLineSize;
  const size_t eol = FindLineEnd(p, kHeadPrefix, limit);
  if (eol == std::string::npos) {
    if (!final && left < kHeadLineSize) return kMore;
    // A head line without its end: take what there is, up to the next
    // record.
    record.hasHead = true;
    ParseLogTime(p, kTimeText, &record.time);
    StartToNext(record, Why::HeadCut);
    return Continue(data, size, pos + kHeadPrefix, final, out);
  }
  record.hasHead = true;
  ParseLogTime(p, kTimeText, &record.time);
  record.head.assign(p + kHeadPrefix, eol - kHeadPrefix);
  const size_t at = eol + 2;
  // Whether a key part follows in the same record shows with the next byte.
  if (at == left && !final) return kMore;
  const size_t next = ReadKeyPart(data, size, pos, at, final, record, out);
  if (next != kNoKey) return next;
  Emit(std::move(record), out);
  return pos + at;
}

// "<key>" at `at` and its value, read by the key's kind of value; kNoKey when
// no usable key begins there.
size_t TraceParser::ReadKeyPart(const char* data, size_t size, size_t pos, size_t at, bool final,
                                TraceItem& record, std::vector<TraceItem>* out) {
  const char* p = data + pos;
  const size_t left = size - pos;
  if (at >= left || p[at] != '<') return kNoKey;
  const size_t keyLimit = left - at < kKeyMax + 2 ? left - at : kKeyMax + 2;
  const char* close = static_cast<const char*>(memchr(p + at + 1, '>', keyLimit - 1));
  const bool keyUsable =
      close != nullptr && memchr(p + at, '\n', static_cast<size_t>(close - (p + at))) == nullptr;
  if (!keyUsable && !final && left - at < kKeyMax + 2) return kMore;
  if (!keyUsable) return kNoKey;
  record.hasKey = true;
  record.key.assign(p + at + 1, static_cast<size_t>(close - (p + at + 1)));
  const size_t valueAt = static_cast<size_t>(close - p) + 1;
  if (record.key == kKeyWriteHead || record.key == kKeyReadHead) {
    return ReadAnnounced(data, size, pos, valueAt, kFrameHeaderSize, final, record, out);
  }
  std::vector<uint32_t>* pending = record.key == kKeyWriteData  ? &writeLengths_
                                   : record.key == kKeyReadData ? &readLengths_
                                                                : nullptr;
  if (pending != nullptr && !pending->empty()) {
    const size_t chosen = ChooseBodyLength(p, left, valueAt, final, *pending);
    if (chosen == kMore) return kMore;
    const uint32_t expected = (*pending)[chosen];
    pending->erase(pending->begin() + static_cast<std::ptrdiff_t>(chosen));
    return ReadAnnounced(data, size, pos, valueAt, expected, final, record, out);
  }
  if (IsRawKey(record.key)) return ReadUnannounced(data, size, pos, valueAt, final, record, out);
  return ReadText(data, size, pos, valueAt, final, record, out);
}

// Threads trace their exchanges at the same time, so the header just before
// need not be this body's: of the lengths announced and not yet used, the
// latest that ends the value at a CR LF followed by the next record (or the
// end). Returns its index in `pending`, or kMore.
size_t TraceParser::ChooseBodyLength(const char* p, size_t left, size_t valueAt, bool final,
                                     const std::vector<uint32_t>& pending) {
  size_t beyond = pending.size();  // the latest that ends past this piece
  for (size_t i = pending.size(); i-- > 0;) {
    const uint64_t endAt = static_cast<uint64_t>(valueAt) + pending[i];
    if (endAt + 2 > left) {
      if (beyond == pending.size()) beyond = i;
      continue;
    }
    if (p[endAt] == '\r' && p[endAt + 1] == '\n' &&
        (endAt + 2 == left || IsRecordStart(p + endAt + 2, left - endAt - 2))) {
      return i;
    }
  }
  const bool mayNeedMore = beyond != pending.size();
  // Kept back while short; a longer one is taken as the latest length that
  // reaches past what is there, and read on.
  if (!final && mayNeedMore && left < kFeedCarryMax) return kMore;
  return !final && mayNeedMore ? beyond : pending.size() - 1;
}

// A value of the length its frame header announced (or a frame header
// itself): then CR LF.
size_t TraceParser::ReadAnnounced(const char* data, size_t size, size_t pos, size_t valueAt,
                                  uint32_t expected, bool final, TraceItem& record,
                                  std::vector<TraceItem>* out) {
  const char* p = data + pos;
  const size_t left = size - pos;
  const uint64_t endAt = static_cast<uint64_t>(valueAt) + expected;
  if (endAt + 2 > left) {
    if (!final && left < kFeedCarryMax) return kMore;
    // Read on in the next pieces; at the end of the file the record is cut.
    partial_ = record;
    rest_ = Rest::Fixed;
    why_ = Why::Mismatch;
    expected_ = expected;
    remaining_ = expected;
    last_[0] = last_[1] = 0;
    return Continue(data, size, pos + valueAt, final, out);
  }
  if (p[endAt] == '\r' && p[endAt + 1] == '\n') {
    SetValue(&record, p + valueAt, expected);
    Emit(std::move(record), out);
    return pos + static_cast<size_t>(endAt) + 2;
  }
  // The bytes do not end where the frame header said: take them up to the
  // next record.
  const size_t start = FindRecordStart(data, size, pos + valueAt) - pos;
  if (start == left && !final) {
    expected_ = expected;
    StartToNext(record, Why::Mismatch);
    return Continue(data, size, pos + valueAt, final, out);
  }
  const size_t valueEnd = EndBeforeLineBreak(p, valueAt, start);
  SetValue(&record, p + valueAt, valueEnd - valueAt);
  record.note = "the record holds " + Plural(valueEnd - valueAt, "byte") +
                " where its frame header announced " + std::to_string(expected);
  Emit(std::move(record), out);
  return pos + start;
}

// A body whose header is not in the log (it was in a file since emptied):
// up to the next record.
size_t TraceParser::ReadUnannounced(const char* data, size_t size, size_t pos, size_t valueAt,
                                    bool final, TraceItem& record, std::vector<TraceItem>* out) {
  const char* p = data + pos;
  const size_t left = size - pos;
  const size_t start = FindRecordStart(data, size, pos + valueAt) - pos;
  if (start == left && !final) {
    StartToNext(record, Why::NoHeader);
    return Continue(data, size, pos + valueAt, final, out);
  }
  const size_t valueEnd = EndBeforeLineBreak(p, valueAt, start);
  SetValue(&record, p + valueAt, valueEnd - valueAt);
  record.note = "its frame header is not in the log: length taken from the next record";
  Emit(std::move(record), out);
  return pos + start;
}

// A text value: up to CR LF.
size_t TraceParser::ReadText(const char* data, size_t size, size_t pos, size_t valueAt, bool final,
                             TraceItem& record, std::vector<TraceItem>* out) {
  const char* p = data + pos;
  const size_t left = size - pos;
  const size_t limit = left - valueAt < kTextValueMax ? left : valueAt + kTextValueMax;
  const size_t eol = FindLineEnd(p, valueAt, limit);
  if (eol != std::string::npos) {
    SetValue(&record, p + valueAt, eol - valueAt);
    Emit(std::move(record), out);
    return pos + eol + 2;
  }
  if (!final && left - valueAt < kTextValueMax) return kMore;
  const size_t start = FindRecordStart(data, size, pos + valueAt) - pos;
  if (start == left && !final) {
    StartToNext(record, Why::TextCut);
    return Continue(data, size, pos + valueAt, final, out);
  }
  SetValue(&record, p + valueAt, start - valueAt);
  record.note = "the record is cut (no CR LF)";
  Emit(std::move(record), out);
  return pos + start;
}

// Bytes that begin no record: skipped to the next one.
size_t TraceParser::ReadDamage(const char* data, size_t size, size_t pos, bool final,
                               TraceItem& record, std::vector<TraceItem>* out) {
  const char* p = data + pos;
  const size_t left = size - pos;
  const size_t next = FindRecordStart(data, size, pos + 1);
  record.damaged = true;
  if (next == size && !final) {
    // Too few bytes to tell whether a record begins here.
    if (left <= kKeyMax + 2) return kMore;
    StartToNext(record, Why::Damage);
    Keep(p, 1);
    return Continue(data, size, pos + 1, final, out);
  }
  SetValue(&record, p, next - pos);
  record.note = Plural(next - pos, "byte") + " that are no trace record";
  Emit(std::move(record), out);
  return next;
}

bool SecondFileIsOlder(const PairFile& first, const PairFile& second, int32_t limit,
                       int32_t reserve) {
  if (!first.exists || !second.exists) return false;
  const bool firstFull = !LogFileHasRoom(first.size, reserve, limit);
  const bool secondFull = !LogFileHasRoom(second.size, reserve, limit);
  if (firstFull != secondFull) return secondFull;
  if (first.modified != second.modified) return second.modified < first.modified;
  return second.lastTime < first.lastTime;
}

}  // namespace zxlog
