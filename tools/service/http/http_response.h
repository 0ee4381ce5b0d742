// What the service's HTTP clients read from a server, as pure code: URLs,
// the response head with its bounds, where a 206 belongs, chunked bodies.
// No platform calls, so it is unit-tested and fuzzed natively; the client
// (http11_client.h) does the talking, body_reader.h reads
// the body after the head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zxservice {

// A response head (status line and header lines) may hold at most this
// many bytes and header lines; beyond either the response is refused.
constexpr size_t kMaxResponseHead = 64 * 1024;
constexpr size_t kMaxResponseHeaderLines = 256;

struct HttpUrl {
  bool https = false;
  std::string host;       // as written, without brackets for an IPv6 address
  uint16_t port = 0;      // 80 or 443 when the URL gives none
  std::string target;     // path and query, starting with "/"; no fragment
};

// An absolute http:// or https:// URL (scheme in any case). False for any
// other scheme, no host (or one with a space, "/" or "\\"), a port that is
// not a number from 1 to 65535, or a control character anywhere.
bool ParseHttpUrl(const std::string& url, HttpUrl* out);
// The same, with the reason in *why when it is refused ("the URL has no
// host", "not an http:// or https:// URL (the scheme is \"ftp\")", ...).
bool ParseHttpUrl(const std::string& url, HttpUrl* out, std::string* why);

// True when both URLs parse and name the same scheme, host (in any case)
// and port.
bool SameServer(const std::string& a, const std::string& b);

// The URL a redirect's Location stands for, against the URL that was asked
// for: absolute ("http://..."), scheme-relative ("//host/x"), rooted ("/x")
// or relative to the asked URL's folder. Empty when `base` does not parse.
std::string ResolveLocation(const std::string& base, const std::string& location);

// A Content-Range value: "bytes FIRST-LAST/TOTAL", "bytes FIRST-LAST/*" or
// (of a 416) "bytes */TOTAL".
struct ContentRange {
  bool hasSpan = false;  // FIRST-LAST given (not "*")
  uint64_t first = 0, last = 0;
  bool hasTotal = false;  // TOTAL given (not "*")
  uint64_t total = 0;
};

// False for anything else: another unit, a missing part, LAST before
// FIRST, LAST not below TOTAL, numbers past 2^62.
bool ParseContentRange(const std::string& value, ContentRange* out);

// An HTTP date in any of its three forms ("Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"), as
// seconds since 1970-01-01 UTC. False for anything else.
bool ParseHttpDate(const std::string& value, int64_t* unixSeconds);

struct ResponseHead {
  int status = 0;
  int httpMinor = 1;             // of the status line: HTTP/1.0 or HTTP/1.1
  bool connectionClose = false;  // a Connection header named "close"
  bool hasLength = false;
  uint64_t length = 0;  // Content-Length, when hasLength
  bool chunked = false; // Transfer-Encoding ends in chunked (Content-Length is then ignored)
  std::string location;
  // Content-Range: present says a header came; valid that it parsed.
  bool hasContentRange = false;
  bool contentRangeValid = false;
  ContentRange contentRange;
  std::string etag;          // as sent (quotes, W/), empty when none
  std::string lastModified;  // as sent, empty when none
  std::string acceptRanges;  // as sent, empty when none
  // Retry-After: delay seconds, or an HTTP date; one that parses as neither is ignored.
  bool hasRetryAfter = false;
  bool retryAfterIsDate = false;
  uint64_t retryAfterSeconds = 0;  // the delay, when not a date
  int64_t retryAfterDate = 0;      // seconds since 1970, when a date
  bool hasDate = false;            // the Date header, when it parses
  int64_t date = 0;
};

// The Retry-After of `head` in milliseconds from when it came: the delay,
// or for a date the time from the head's Date (else from `nowUnixSeconds`)
// until then, 0 when it has passed. False when the head has none.
bool RetryAfterMs(const ResponseHead& head, int64_t nowUnixSeconds, uint64_t* ms);

// True when a Connection header's value names "close" among its
// comma-separated tokens, in any case.
bool ConnectionHeaderHasClose(const std::string& value);

// A strong entity tag: "..." (not W/"..."), the only kind If-Range may carry.
bool IsStrongEtag(const std::string& etag);

// The If-Range to guard a resume of bytes that came with these validators:
// a strong ETag, else the Last-Modified, else empty (nothing to guard with).
std::string ResumeValidator(const std::string& etag, const std::string& lastModified);

// Where a 2xx answer's body belongs, given the range asked (`askedFrom`, 0:
// no Range sent) and the file's size if known from before (`knownTotal`,
// UINT64_MAX: not known).
struct BodyPlace {
  bool fits = false;     // false: a 206 that does not answer the range asked (refuse it)
  uint64_t offset = 0;   // where its first byte goes: askedFrom for a fitting 206, else 0
  bool hasTotal = false; // the whole file's size, when the answer says it
  uint64_t total = 0;
};
// A 206 fits when a Range was sent, its Content-Range starts at askedFrom
// and reaches the end of the file, its total (when given) agrees with
// knownTotal, and its Content-Length (when given) with the span. Any other
// 2xx is the whole file from 0 (a 200 to a Range request: start again).
BodyPlace PlaceBody(const ResponseHead& head, uint64_t askedFrom, uint64_t knownTotal);

enum class HeadState { NeedMore, Done, TooLarge, TooManyLines, Malformed };

// Reads a response head from the bytes as they arrive.
class HeadReader {
 public:
  // Takes bytes until the head is whole; *used says how many of `data` were
  // taken (the rest is body). NeedMore until the empty line has come; then
  // Done with head() filled, or the reason the head is refused.
  HeadState Feed(const uint8_t* data, size_t length, size_t* used);
  const ResponseHead& head() const { return head_; }

 private:
  HeadState Parse();
  std::string bytes_;
  size_t lineStart_ = 0;  // where the line being read starts in bytes_
  size_t lines_ = 0;
  HeadState state_ = HeadState::NeedMore;
  ResponseHead head_;
};

// Parses a whole head (status line, header lines, each ended by "\r\n" or
// "\n", without the empty line).
HeadState ParseResponseHead(const std::string& head, ResponseHead* out);

enum class ChunkState { More, Done, Malformed };

// Decodes a chunked body as it arrives: chunk-size lines (hexadecimal, with
// extensions), data, CRLF, the last chunk and its trailer lines. A size line
// or trailer line longer than 4 KiB, more than kMaxResponseHeaderLines
// trailer lines, or a size of more than 15 hexadecimal digits is Malformed.
class ChunkDecoder {
 public:
  // Appends the body bytes of `data` to *out; *used says how many of `data`
  // were taken (all but what follows the end of the body).
  ChunkState Feed(const uint8_t* data, size_t length, std::string* out, size_t* used);

 private:
  enum class Part { Size, Data, DataEnd, Trailer, Done };
  Part part_ = Part::Size;
  std::string line_;
  uint64_t left_ = 0;
  size_t trailers_ = 0;
  bool malformed_ = false;
};

}  // namespace zxservice
