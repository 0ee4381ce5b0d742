/*
 * Parses what an HTTP/1.x server sends and the URLs asked of it, without any I/O. HeadReader
 * gathers bytes until the empty line and hands the text to ParseResponseHead, which reads the
 * status line and then each header into a ResponseHead. PlaceBody and RetryAfterMs work from that
 * head, and ChunkDecoder unpacks a chunked body. Both readers keep their state between calls, so
 * input may be split at any byte, and report how much they used, so the rest stays with the
 * caller. The parsing functions write their main result only on success.
 */
#include "service/http/http_response.h"

#include <algorithm>
#include <cstring>

#include "service/http/hex_digit.h"

namespace zxservice {
namespace {

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(const std::string& a, const char* b) {
  const size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string Trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Decimal digits alone: no sign, space or empty text. 19 digits are at most 9999999999999999999,
// which fits in 64 bits, so the sum cannot wrap before it is held against the limit.
bool Digits(const std::string& s, uint64_t limit, uint64_t* value) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > limit) return false;
  *value = v;
  return true;
}

// Bounds what ChunkDecoder keeps of a size line with its extensions, or of a trailer line.
constexpr size_t kMaxChunkLine = 4096;

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is taken to begin in March, so a leap day is its last day and shifts no other month;
  // January and February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too, where plain division would round towards zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306
  // and doe 135080; 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool LeapYear(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int Month(const std::string& name) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (name == kMonths[i]) return i + 1;
  }
  return 0;
}

// "HH:MM:SS"
bool ClockTime(const std::string& s, int64_t* seconds) {
  uint64_t h = 0, m = 0, sec = 0;
  if (s.size() != 8 || s[2] != ':' || s[5] != ':' || !Digits(s.substr(0, 2), 23, &h) ||
      !Digits(s.substr(3, 2), 59, &m) || !Digits(s.substr(6, 2), 60, &sec))
    return false;
  *seconds = static_cast<int64_t>(h * 3600 + m * 60 + sec);
  return true;
}

bool Letters(const std::string& s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace

bool ParseContentRange(const std::string& value, ContentRange* out) {
  const size_t space = value.find(' ');
  if (space == std::string::npos || !EqualNoCase(value.substr(0, space), "bytes")) return false;
  const std::string rest = Trimmed(value.substr(space + 1));
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  const std::string span = rest.substr(0, slash), total = rest.substr(slash + 1);
  ContentRange r;
  // Keeps last + 1, which PlaceBody computes, far from overflowing.
  constexpr uint64_t kLimit = UINT64_C(1) << 62;
  if (span != "*") {
    const size_t dash = span.find('-');
    if (dash == std::string::npos || !Digits(span.substr(0, dash), kLimit, &r.first) ||
        !Digits(span.substr(dash + 1), kLimit, &r.last) || r.last < r.first)
      return false;
    r.hasSpan = true;
  }
  if (total != "*") {
    if (!Digits(total, kLimit, &r.total)) return false;
    r.hasTotal = true;
  }
  if (!r.hasSpan && !r.hasTotal) return false;
  if (r.hasSpan && r.hasTotal && r.last >= r.total) return false;
  *out = r;
  return true;
}

// Splits at spaces and tells the three date forms apart by their number of parts: 6, 4 or 5. Runs
// of spaces count as one, which the padded day of the third form needs. The weekday must be
// letters but is not checked against the date.
bool ParseHttpDate(const std::string& value, int64_t* unixSeconds) {
  std::string parts[6];
  size_t count = 0;
  for (size_t at = 0; at < value.size();) {
    if (value[at] == ' ') {
      ++at;
      continue;
    }
    // Without a further space find gives npos, and min turns that into the end of the text.
    const size_t end = std::min(value.size(), value.find(' ', at));
    if (count == 6) return false;
    parts[count++] = value.substr(at, end - at);
    at = end;
  }
  uint64_t day = 0, year = 0;
  int month = 0;
  int64_t clock = 0;
  std::string weekday;
  if (count == 6) {  // Sun, 06 Nov 1994 08:49:37 GMT
    weekday = parts[0];
    month = Month(parts[2]);
    if (weekday.size() != 4 || weekday.back() != ',' || parts[1].size() != 2 ||
        !Digits(parts[1], 31, &day) || parts[3].size() != 4 || !Digits(parts[3], 9999, &year) ||
        !ClockTime(parts[4], &clock) || parts[5] != "GMT")
      return false;
    weekday.pop_back();
  } else if (count == 4) {  // Sunday, 06-Nov-94 08:49:37 GMT
    weekday = parts[0];
    const std::string& d = parts[1];
    if (weekday.size() < 2 || weekday.back() != ',' || d.size() != 9 || d[2] != '-' ||
        d[6] != '-' || !Digits(d.substr(0, 2), 31, &day) || !Digits(d.substr(7, 2), 99, &year) ||
        !ClockTime(parts[2], &clock) || parts[3] != "GMT")
      return false;
    month = Month(d.substr(3, 3));
    weekday.pop_back();
    // Two digits from 70 on are 19xx, below that 20xx: 94 is 1994, 69 is 2069.
    year += year < 70 ? 2000 : 1900;
  } else if (count == 5) {  // Sun Nov  6 08:49:37 1994
    weekday = parts[0];
    month = Month(parts[1]);
    if (parts[2].size() > 2 || !Digits(parts[2], 31, &day) || !ClockTime(parts[3], &clock) ||
        parts[4].size() != 4 || !Digits(parts[4], 9999, &year))
      return false;
  } else {
    return false;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int64_t y = static_cast<int64_t>(year);
  // month is tested for 0 before it indexes kDays. The earlier checks let any day up to 31 pass;
  // this one refuses 31 April, and 29 February outside leap years.
  if (!Letters(weekday) || month == 0 || day == 0 ||
      static_cast<int>(day) > kDays[month - 1] + (month == 2 && LeapYear(y) ? 1 : 0))
    return false;
  *unixSeconds = DaysFromCivil(y, month, static_cast<int>(day)) * 86400 + clock;
  return true;
}

bool RetryAfterMs(const ResponseHead& head, int64_t nowUnixSeconds, uint64_t* ms) {
  if (!head.hasRetryAfter) return false;
  constexpr uint64_t kMaxSeconds = UINT64_C(1) << 40;
  uint64_t seconds = head.retryAfterSeconds;
  if (head.retryAfterIsDate) {
    // Counting from the server's own Date cancels out a difference between the two clocks: a Date
    // of 08:49:37 and a Retry-After of 08:50:07 give 30000 ms. A date already past gives 0.
    const int64_t from = head.hasDate ? head.date : nowUnixSeconds;
    seconds = head.retryAfterDate > from ? static_cast<uint64_t>(head.retryAfterDate - from) : 0;
  }
  *ms = std::min(seconds, kMaxSeconds) * 1000;
  return true;
}

// A weak tag starts with W/ and so fails the first test. Inside the quotes another quote, a space
// or a control character is refused, which also keeps line breaks out of an If-Range line.
bool IsStrongEtag(const std::string& etag) {
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') return false;
  for (size_t i = 1; i + 1 < etag.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(etag[i]);
    if (c == '"' || c < 0x21 || c == 0x7F) return false;
  }
  return true;
}

// If-Range needs a strong validator, so a weak ETag gives way to Last-Modified, returned as sent
// once it parses as a date. Empty means there is nothing to guard a resume with.
std::string ResumeValidator(const std::string& etag, const std::string& lastModified) {
  if (IsStrongEtag(etag)) return etag;
  int64_t when = 0;
  if (ParseHttpDate(lastModified, &when)) return lastModified;
  return std::string();
}

// Decides whether the body belongs where the caller will write it. Any answer but a 206 is taken
// as the whole file; a 206 fits only if it starts at the byte asked for and runs to the file's
// end.
BodyPlace PlaceBody(const ResponseHead& head, uint64_t askedFrom, uint64_t knownTotal) {
  BodyPlace p;
  if (head.status != 206) {
    p.fits = true;
    p.hasTotal = head.hasLength;
    p.total = head.hasLength ? head.length : 0;
    return p;
  }
  const ContentRange& r = head.contentRange;
  // From 0 no Range was sent, so a 206 then answers a question nobody asked.
  if (askedFrom == 0 || !head.hasContentRange || !head.contentRangeValid || !r.hasSpan ||
      r.first != askedFrom)
    return p;
  // One past the last byte. Asked from 500, "bytes 500-999/1000" gives 1000 and fits, while "bytes
  // 500-799/1000" gives 800 and is refused as it stops short.
  const uint64_t end = r.last + 1;
  if (r.hasTotal) {
    if (end != r.total || (knownTotal != UINT64_MAX && r.total != knownTotal)) return p;
  } else if (knownTotal != UINT64_MAX && end != knownTotal) {
    return p;
  }
  // A Content-Length counts the span alone, 500 in that example, not the file.
  if (head.hasLength && head.length != end - r.first) return p;
  p.fits = true;
  p.offset = askedFrom;
  p.hasTotal = true;
  // With a total of "*" the span's end stands for the file's size, as the request was open-ended.
  p.total = end;
  return p;
}

bool ParseHttpUrl(const std::string& url, HttpUrl* out) {
  std::string why;
  return ParseHttpUrl(url, out, &why);
}

// *why may be written before the outcome is known and is cleared on success, so it has a meaning
// only when this returns false.
bool ParseHttpUrl(const std::string& url, HttpUrl* out, std::string* why) {
  // Host and target go into the request, where a line break would start a header of its own.
  for (const char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      *why = "the URL holds a control character";
      return false;
    }
  }
  const size_t colon = url.find("://");
  if (colon == std::string::npos) {
    *why = "not an absolute URL (no \"://\")";
    return false;
  }
  const std::string scheme = url.substr(0, colon);
  HttpUrl u;
  if (EqualNoCase(scheme, "http")) {
    u.https = false;
  } else if (EqualNoCase(scheme, "https")) {
    u.https = true;
  } else {
    *why = "not an http:// or https:// URL (the scheme is \"" + scheme + "\")";
    return false;
  }
  const size_t start = colon + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Drops user information: from "user:pw@host:8080" the part "host:8080" is left. The last @
  // counts, so one inside the password does no harm.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::string port;
  bool portGiven = false;
  *why = "the URL's port is not a number from 1 to 65535";
  // An IPv6 literal has colons of its own, so its port is looked for after the bracket. The host
  // is kept without brackets, and ResolveLocation puts them back.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) {
      *why = "the URL's host has \"[\" without \"]\"";
      return false;
    }
    u.host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        *why = "the URL's host has more after its \"]\"";
        return false;
      }
      port = rest.substr(1);
      portGiven = true;
    }
  } else {
    const size_t p = authority.find(':');
    u.host = authority.substr(0, p);
    if (p != std::string::npos) {
      port = authority.substr(p + 1);
      portGiven = true;
    }
  }
  if (u.host.empty()) {
    *why = "the URL has no host";
    return false;
  }
  if (u.host.find_first_of(" /\\") != std::string::npos) {
    *why = "the URL's host holds a space or a backslash";
    return false;
  }
  // The scheme's default holds when no port is given. A colon with nothing after it counts as a
  // port given and is refused, as Digits takes no empty text.
  uint64_t number = u.https ? 443 : 80;
  if (portGiven && (!Digits(port, 65535, &number) || number == 0)) {
    *why = "the URL's port is not a number from 1 to 65535";
    return false;
  }
  u.port = static_cast<uint16_t>(number);
  if (end == std::string::npos) {
    u.target = "/";
  } else {
    std::string target = url.substr(end);
    target.erase(std::min(target.size(), target.find('#')));
    if (target.empty() || target[0] != '/') target.insert(0, "/");
    u.target = target;
  }
  why->clear();
  *out = u;
  return true;
}

bool SameServer(const std::string& a, const std::string& b) {
  HttpUrl ua, ub;
  if (!ParseHttpUrl(a, &ua) || !ParseHttpUrl(b, &ub)) return false;
  if (ua.https != ub.https || ua.port != ub.port || ua.host.size() != ub.host.size()) return false;
  for (size_t i = 0; i < ua.host.size(); ++i) {
    if (Lower(ua.host[i]) != Lower(ub.host[i])) return false;
  }
  return true;
}

std::string ResolveLocation(const std::string& base, const std::string& location) {
  HttpUrl b;
  if (!ParseHttpUrl(base, &b)) return std::string();
  const size_t colon = location.find("://");
  if (colon != std::string::npos && location.find_first_of("/?#") > colon) return location;
  const std::string scheme = b.https ? "https:" : "http:";
  if (location.compare(0, 2, "//") == 0) return scheme + location;
  const bool v6 = b.host.find(':') != std::string::npos;
  const std::string origin = scheme + "//" + (v6 ? "[" + b.host + "]" : b.host) + ":" +
                             std::to_string(b.port);
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string folder = b.target.substr(0, b.target.find('?'));
  folder.erase(folder.rfind('/') + 1);
  return origin + folder + location;
}

namespace {

// "HTTP/1.1 200 OK": the status, 100 to 999, and the minor version (a
// digit; another character reads as 0).
bool ParseStatusLine(const std::string& line, int* status, int* minor) {
  // Twelve characters are "HTTP/1.1 200" with no reason phrase, which is accepted; if more
  // follows, the next must be a space, so "2000" is no status.
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ') return false;
  *minor = line[7] >= '0' && line[7] <= '9' ? line[7] - '0' : 0;
  uint64_t value = 0;
  if (!Digits(line.substr(9, 3), 999, &value) || value < 100 ||
      (line.size() > 12 && line[12] != ' ')) {
    return false;
  }
  *status = static_cast<int>(value);
  return true;
}

// Retry-After: delay seconds, or an HTTP date; one that is neither is ignored.
void ReadRetryAfter(const std::string& value, ResponseHead* h) {
  uint64_t seconds = 0;
  // An empty value is not a delay of 0: it goes on to ParseHttpDate, fails there and leaves the
  // head without Retry-After.
  bool digits = !value.empty();
  for (const char c : value) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    // Saturates: a delay of any length is honoured as "very long".
    seconds = seconds > (UINT64_C(1) << 40) ? seconds : seconds * 10 + static_cast<uint64_t>(c - '0');
  }
  if (digits) {
    h->hasRetryAfter = true;
    h->retryAfterIsDate = false;
    h->retryAfterSeconds = seconds;
  } else if (ParseHttpDate(value, &h->retryAfterDate)) {
    h->hasRetryAfter = true;
    h->retryAfterIsDate = true;
  }
}

// One header line into *h; false when it makes the head malformed (no name,
// a folded line, a Content-Length that is no number or disagrees with an
// earlier one, a Transfer-Encoding other than chunked or identity).
bool ReadHeaderLine(const std::string& line, ResponseHead* h, bool* sawLength) {
  const size_t colon = line.find(':');
  // No name, or a folded continuation line: not a header this client reads.
  if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') return false;
  const std::string name = line.substr(0, colon);
  const std::string value = Trimmed(line.substr(colon + 1));
  if (EqualNoCase(name, "Content-Length")) {
    uint64_t length = 0;
    if (!Digits(value, UINT64_C(1) << 62, &length)) return false;
    // Repeats that agree are harmless, but two different lengths leave it open where the body
    // ends.
    if (*sawLength && length != h->length) return false;
    *sawLength = true;
    h->hasLength = true;
    h->length = length;
  } else if (EqualNoCase(name, "Transfer-Encoding")) {
    // The last coding decides, because that one marks where the body ends: "gzip, chunked" counts
    // as chunked.
    const size_t comma = value.rfind(',');
    h->chunked = EqualNoCase(Trimmed(comma == std::string::npos ? value : value.substr(comma + 1)),
                             "chunked");
    if (!h->chunked && !EqualNoCase(value, "identity")) return false;
  } else if (EqualNoCase(name, "Location")) {
    h->location = value;
  } else if (EqualNoCase(name, "Content-Range")) {
    h->hasContentRange = true;
    // A range that does not parse leaves the head valid; PlaceBody refuses it, and only for a 206.
    h->contentRangeValid = ParseContentRange(value, &h->contentRange);
  } else if (EqualNoCase(name, "ETag")) {
    h->etag = value;
  } else if (EqualNoCase(name, "Last-Modified")) {
    h->lastModified = value;
  } else if (EqualNoCase(name, "Accept-Ranges")) {
    h->acceptRanges = value;
  } else if (EqualNoCase(name, "Date")) {
    h->hasDate = ParseHttpDate(value, &h->date);
  } else if (EqualNoCase(name, "Retry-After")) {
    ReadRetryAfter(value, h);
  } else if (EqualNoCase(name, "Connection")) {
    // Once one Connection line says close, a later one cannot take it back.
    h->connectionClose = h->connectionClose || ConnectionHeaderHasClose(value);
  }
  return true;
}

}  // namespace

// Compares whole list items without regard to case: "keep-alive, Close" matches, "closed" does
// not. After the last item at passes the size, which ends the loop.
bool ConnectionHeaderHasClose(const std::string& value) {
  size_t at = 0;
  while (at <= value.size()) {
    const size_t end = std::min(value.size(), value.find(',', at));
    if (EqualNoCase(Trimmed(value.substr(at, end - at)), "close")) return true;
    at = end + 1;
  }
  return false;
}

// Takes the head without its closing empty line, which would read as a malformed header. Lines may
// end in CRLF or a bare LF, and the last needs no ending.
HeadState ParseResponseHead(const std::string& head, ResponseHead* out) {
  ResponseHead h;
  size_t at = 0;
  bool first = true, sawLength = false;
  while (at < head.size()) {
    size_t nl = head.find('\n', at);
    if (nl == std::string::npos) nl = head.size();
    std::string line = head.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool read = first ? ParseStatusLine(line, &h.status, &h.httpMinor) : ReadHeaderLine(line, &h, &sawLength);
    if (!read) return HeadState::Malformed;
    first = false;
  }
  if (first) return HeadState::Malformed;
  // Chunked framing outranks a Content-Length. This waits until all lines are read, as the two may
  // come in either order.
  if (h.chunked) h.hasLength = false;
  *out = h;
  return HeadState::Done;
}

// On Done *used counts through the empty line, and the bytes after it are the body's first. Once a
// state other than NeedMore is reached, later calls repeat it and take nothing.
HeadState HeadReader::Feed(const uint8_t* data, size_t length, size_t* used) {
  *used = 0;
  if (state_ != HeadState::NeedMore) return state_;
  for (size_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(data[i]);
    // Checked before the byte is added, so what is kept cannot outgrow the bound, even if no line
    // end ever comes.
    if (bytes_.size() >= kMaxResponseHead) {
      *used = i;
      return state_ = HeadState::TooLarge;
    }
    bytes_ += c;
    if (c != '\n') continue;
    size_t end = bytes_.size() - 1;
    if (end > lineStart_ && bytes_[end - 1] == '\r') --end;
    if (end == lineStart_) {
      // The empty line: the head is whole.
      *used = i + 1;
      // Cuts off the empty line's own CR and LF before parsing.
      bytes_.resize(lineStart_);
      return state_ = Parse();
    }
    lineStart_ = bytes_.size();
    // The extra one is the status line, which is counted here with the headers.
    if (++lines_ > kMaxResponseHeaderLines + 1) {
      *used = i + 1;
      return state_ = HeadState::TooManyLines;
    }
  }
  *used = length;
  return state_;
}

HeadState HeadReader::Parse() {
  return ParseResponseHead(bytes_, &head_);
}

// Appends the payload to *out and drops the framing: "5", CRLF, "hello", CRLF, "0", CRLF, CRLF
// yields "hello" and Done with all 15 bytes used. Payload ahead of a bad byte has already been
// appended when Malformed is returned.
ChunkState ChunkDecoder::Feed(const uint8_t* data, size_t length, std::string* out, size_t* used) {
  size_t i = 0;
  auto finish = [&](ChunkState s) {
    *used = i;
    // Remembered, since after a framing error there is no telling where the next chunk starts;
    // later calls fail at once.
    if (s == ChunkState::Malformed) malformed_ = true;
    return s;
  };
  if (malformed_) return finish(ChunkState::Malformed);
  while (i < length) {
    switch (part_) {
      case Part::Data: {
        // left_ has 64 bits and is narrowed only when it is smaller than the input at hand, so
        // nothing is cut off.
        const size_t take = left_ < length - i ? static_cast<size_t>(left_) : length - i;
        out->append(reinterpret_cast<const char*>(data + i), take);
        i += take;
        left_ -= take;
        if (left_ == 0) part_ = Part::DataEnd;
        break;
      }
      // Bytes after the end are left unused for the caller.
      case Part::Done:
        return finish(ChunkState::Done);
      case Part::Size:
      case Part::DataEnd:
      case Part::Trailer: {
        const char c = static_cast<char>(data[i++]);
        // After a chunk's data only its line end may come.
        if (part_ == Part::DataEnd && c != '\n' && (c != '\r' || !line_.empty()))
          return finish(ChunkState::Malformed);
        if (c != '\n') {
          if (line_.size() >= kMaxChunkLine) return finish(ChunkState::Malformed);
          line_ += c;
          break;
        }
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        std::string line;
        // Empties line_ for the next line, whichever part that belongs to.
        line.swap(line_);
        if (part_ == Part::DataEnd) {
          if (!line.empty()) return finish(ChunkState::Malformed);
          part_ = Part::Size;
        } else if (part_ == Part::Trailer) {
          if (line.empty()) {
            part_ = Part::Done;
            return finish(ChunkState::Done);
          }
          // Trailer lines are dropped, but counted, so a server cannot send them without end.
          if (++trailers_ > kMaxResponseHeaderLines) return finish(ChunkState::Malformed);
        } else {
          // Extensions are ignored: "1a;x=1" is a chunk of 26 bytes. Up to 15 hex digits stay
          // below 2^60, so the sum cannot overflow.
          const std::string size = line.substr(0, line.find_first_of("; \t"));
          if (size.empty() || size.size() > 15) return finish(ChunkState::Malformed);
          uint64_t v = 0;
          for (const char d : size) {
            const int x = HexDigitValue(d);
            if (x < 0) return finish(ChunkState::Malformed);
            v = v * 16 + static_cast<uint64_t>(x);
          }
          left_ = v;
          // A chunk of size 0 ends the body, but its trailer still has to be read up to an empty
          // line before Done.
          part_ = v == 0 ? Part::Trailer : Part::Data;
        }
        break;
      }
    }
  }
  // Done can be the answer here when a finished decoder is fed no bytes, as the loop then does not
  // run.
  return finish(part_ == Part::Done ? ChunkState::Done : ChunkState::More);
}

}  // namespace zxservice
