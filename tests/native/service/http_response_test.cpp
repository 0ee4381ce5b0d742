// The reference service's HTTP client, its pure part: URLs, redirects, the
// response head with its bounds, chunked bodies, fed whole and byte by byte.
#include <gtest/gtest.h>

#include <string>

#include "service/http/http_response.h"

namespace {

using namespace zxservice;

struct UrlCase {
  const char* url;
  // When false, the remaining members are placeholders and are not compared.
  bool ok;
  bool https;
  const char* host;
  uint16_t port;
  // What goes into the request line: path and query without the fragment, and never empty for an
  // accepted URL.
  const char* target;
};
class ServiceHttpUrl : public ::testing::TestWithParam<UrlCase> {};
TEST_P(ServiceHttpUrl, SplitsIntoServerAndTarget) {
  const UrlCase& c = GetParam();
  HttpUrl u;
  ASSERT_EQ(ParseHttpUrl(c.url, &u), c.ok) << c.url;
  // Nothing is promised about the parts of a refused URL, so they are not compared.
  if (!c.ok) return;
  EXPECT_EQ(u.https, c.https);
  EXPECT_EQ(u.host, c.host);
  EXPECT_EQ(u.port, c.port);
  EXPECT_EQ(u.target, c.target);
}
// The scheme matches in any case, while the host keeps its spelling. User data and the fragment
// are dropped, brackets around an IPv6 host are removed, and a missing path becomes "/", also in
// front of a query. Ports must be decimal, from 1 to 65535. A space is accepted in the target but
// not in the host, and CR LF is refused because it would end the request line early.
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceHttpUrl,
    ::testing::Values(UrlCase{"http://h/a/b.txt", true, false, "h", 80, "/a/b.txt"},
                      UrlCase{"HTTPS://Host:8443", true, true, "Host", 8443, "/"},
                      UrlCase{"http://127.0.0.1:9/x?y=1#frag", true, false, "127.0.0.1", 9,
                              "/x?y=1"},
                      UrlCase{"http://h?q", true, false, "h", 80, "/?q"},
                      UrlCase{"http://user:pw@h/x", true, false, "h", 80, "/x"},
                      UrlCase{"http://[::1]:81/x", true, false, "::1", 81, "/x"},
                      UrlCase{"http://h/a b", true, false, "h", 80, "/a b"},
                      UrlCase{"ftp://h/x", false, false, "", 0, ""}, UrlCase{"http:///x", false, false, "", 0, ""},
                      UrlCase{"http://h:/x", false, false, "", 0, ""}, UrlCase{"http://h:0/x", false, false, "", 0, ""},
                      UrlCase{"http://h:65536/x", false, false, "", 0, ""}, UrlCase{"http://h:8o/x", false, false, "", 0, ""},
                      UrlCase{"http://h/\r\nX: y", false, false, "", 0, ""}, UrlCase{"http://a b/x", false, false, "", 0, ""},
                      UrlCase{"h/x", false, false, "", 0, ""}, UrlCase{"http://[::1/x", false, false, "", 0, ""}));

TEST(ServiceHttpUrl, SameServerMeansSchemeHostAndPort) {
  // Host case does not matter, and port 80 written out equals the default for http.
  EXPECT_TRUE(SameServer("http://H:80/a", "http://h/b"));
  EXPECT_FALSE(SameServer("http://h/a", "https://h/a"));
  EXPECT_FALSE(SameServer("http://h/a", "http://h:81/a"));
  // Hosts are compared whole; a shared beginning is not enough.
  EXPECT_FALSE(SameServer("http://h/a", "http://h.evil/a"));
  // A URL that cannot be parsed never counts as the same server.
  EXPECT_FALSE(SameServer("http://h/a", "not a url"));
}

TEST(ServiceHttpUrl, LocationsResolveAgainstTheUrlAskedFor) {
  const std::string base = "http://h:8080/dir/file.txt?q=1";
  EXPECT_EQ(ResolveLocation(base, "http://o/x"), "http://o/x");
  // A location starting with two slashes takes only the scheme from the base, so the base's port
  // 8080 is not carried over.
  EXPECT_EQ(ResolveLocation(base, "//o/x"), "http://o/x");
  EXPECT_EQ(ResolveLocation(base, "/x"), "http://h:8080/x");
  // A relative name replaces everything after the last slash of the base path, and the base's
  // query goes with it.
  EXPECT_EQ(ResolveLocation(base, "x.txt"), "http://h:8080/dir/x.txt");
  // The "://" stands inside the query, so it must not make this look like an absolute URL.
  EXPECT_EQ(ResolveLocation(base, "a?b://c"), "http://h:8080/dir/a?b://c");
  // With a base that cannot be parsed there is nothing to resolve against, and the answer is an
  // empty string.
  EXPECT_EQ(ResolveLocation("bad", "/x"), "");
}

// Feeds `bytes` to a HeadReader in pieces of `piece` bytes; the state, and the bytes left over.
HeadState FeedHead(HeadReader* r, const std::string& bytes, size_t piece, std::string* rest) {
  // Also the answer when there are no bytes at all.
  HeadState state = HeadState::NeedMore;
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(piece, bytes.size() - at);
    size_t used = 0;
    // The reader reports how many bytes it took, which can be fewer than offered when the head
    // ends inside a piece. While it wants more it must take at least one, or this loop would not
    // advance.
    state = r->Feed(reinterpret_cast<const uint8_t*>(bytes.data() + at), n, &used);
    at += used;
    if (state != HeadState::NeedMore) {
      *rest = bytes.substr(at);
      return state;
    }
  }
  return state;
}

TEST(ServiceHttpHead, IsReadWholeOrByteByByteAndLeavesTheBody) {
  // Mixes header name case and puts extra blanks around the length, which must still read as 5.
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: x\r\ncontent-length:  5 \r\nLocation: /n\r\n\r\nhello";
  // Feeding single bytes splits each CR LF and the closing blank line, so the reader has to carry
  // its state from one call to the next.
  for (const size_t piece : {response.size(), size_t{1}, size_t{7}}) {
    HeadReader r;
    std::string rest;
    ASSERT_EQ(FeedHead(&r, response, piece, &rest), HeadState::Done) << piece;
    EXPECT_EQ(r.head().status, 200);
    EXPECT_TRUE(r.head().hasLength);
    EXPECT_EQ(r.head().length, 5u);
    EXPECT_EQ(r.head().location, "/n");
    // Body bytes that arrive with the head must be left to the caller; if the reader took them,
    // the start of the body would be lost.
    EXPECT_EQ(rest, "hello");
  }
}

struct HeadCase {
  const char* label;
  std::string bytes;
  HeadState state;
};
class ServiceHttpHeadBounds : public ::testing::TestWithParam<HeadCase> {};
TEST_P(ServiceHttpHeadBounds, RefusesWhatIsNotHttpOrPastTheBounds) {
  HeadReader r;
  std::string rest;
  // Cases longer than 4096 bytes arrive in several pieces, so the bounds must hold over the whole
  // head and not per call.
  EXPECT_EQ(FeedHead(&r, GetParam().bytes, 4096, &rest), GetParam().state);
}

// Builds a valid head with `count` header lines of length + 5 bytes each: "X: ", the value and CR
// LF.
std::string Lines(size_t count, size_t length) {
  std::string out = "HTTP/1.1 200 OK\r\n";
  for (size_t i = 0; i < count; ++i) out += "X: " + std::string(length, 'v') + "\r\n";
  return out + "\r\n";
}

// The line limit counts header lines only, since kMaxResponseHeaderLines of them pass with the
// status line on top. In TooLarge the ten values alone come to about the size limit, and the names
// and line ends push it over. EndlessLine never finishes its line, so the size must be checked on
// incomplete input as well. Bare newlines are accepted, but folded lines, differing lengths and
// unknown codings are not.
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceHttpHeadBounds,
    ::testing::Values(
        HeadCase{"BareNewlines", "HTTP/1.0 404 Not Found\nA: b\n\n", HeadState::Done},
        HeadCase{"MostLines", Lines(kMaxResponseHeaderLines, 1), HeadState::Done},
        HeadCase{"TooManyLines", Lines(kMaxResponseHeaderLines + 1, 1), HeadState::TooManyLines},
        HeadCase{"TooLarge", Lines(10, kMaxResponseHead / 10), HeadState::TooLarge},
        HeadCase{"EndlessLine", "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxResponseHead, 'v'),
                 HeadState::TooLarge},
        HeadCase{"NotHttp", "SSH-2.0-x\r\n\r\n", HeadState::Malformed},
        HeadCase{"BadStatus", "HTTP/1.1 2x0 OK\r\n\r\n", HeadState::Malformed},
        HeadCase{"StatusTooSmall", "HTTP/1.1 099 X\r\n\r\n", HeadState::Malformed},
        HeadCase{"NoColon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", HeadState::Malformed},
        HeadCase{"Folded", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", HeadState::Malformed},
        HeadCase{"BadLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
                 HeadState::Malformed},
        HeadCase{"TwoLengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                 HeadState::Malformed},
        HeadCase{"UnknownCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
                 HeadState::Malformed},
        HeadCase{"EmptyHead", "\r\n", HeadState::Malformed}),
    [](const ::testing::TestParamInfo<HeadCase>& p) { return std::string(p.param.label); });

TEST(ServiceHttpHead, ChunkedWinsOverContentLength) {
  ResponseHead h;
  // Takes the head without its closing blank line, and here even without the last CR LF. "Chunked"
  // is recognised in any case at the end of a list.
  ASSERT_EQ(ParseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n"
                              "Transfer-Encoding: identity, Chunked",
                              &h),
            HeadState::Done);
  EXPECT_TRUE(h.chunked);
  // The chunks mark the end of the body, so a length sent along with them must not be offered to
  // callers.
  EXPECT_FALSE(h.hasLength);
}

struct RangeCase {
  const char* value;
  bool ok;
  bool hasSpan;
  // Both ends are inclusive: 0-499 is 500 bytes.
  uint64_t first, last;
  bool hasTotal;
  uint64_t total;
};
class ServiceHttpContentRange : public ::testing::TestWithParam<RangeCase> {};
TEST_P(ServiceHttpContentRange, ReadsSpanAndTotal) {
  const RangeCase& c = GetParam();
  ContentRange r;
  ASSERT_EQ(ParseContentRange(c.value, &r), c.ok) << c.value;
  if (!c.ok) return;
  EXPECT_EQ(r.hasSpan, c.hasSpan);
  EXPECT_EQ(r.first, c.first);
  EXPECT_EQ(r.last, c.last);
  EXPECT_EQ(r.hasTotal, c.hasTotal);
  EXPECT_EQ(r.total, c.total);
}
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceHttpContentRange,
    ::testing::Values(
        RangeCase{"bytes 0-499/1234", true, true, 0, 499, true, 1234},
        RangeCase{"Bytes  1048576-6442450943/6442450944", true, true, 1048576, 6442450943ull, true,
                  6442450944ull},
        RangeCase{"bytes 5-9/*", true, true, 5, 9, false, 0},
        RangeCase{"bytes */77", true, false, 0, 0, true, 77},
        RangeCase{"bytes */*", false, false, 0, 0, false, 0}, RangeCase{"items 0-1/2", false, false, 0, 0, false, 0}, RangeCase{"bytes 0-1", false, false, 0, 0, false, 0},
        RangeCase{"bytes 9-5/10", false, false, 0, 0, false, 0}, RangeCase{"bytes 0-10/10", false, false, 0, 0, false, 0},
        RangeCase{"bytes -5/10", false, false, 0, 0, false, 0}, RangeCase{"bytes 0-/10", false, false, 0, 0, false, 0},
        RangeCase{"bytes 0-1/99999999999999999999", false, false, 0, 0, false, 0}, RangeCase{"bytes0-1/2", false, false, 0, 0, false, 0},
        RangeCase{"", false, false, 0, 0, false, 0}));

struct DateCase {
  const char* value;
  bool ok;
  int64_t unix;
};
class ServiceHttpDate : public ::testing::TestWithParam<DateCase> {};
TEST_P(ServiceHttpDate, ReadsTheThreeForms) {
  // A start value that none of the accepted dates has, so an output left unwritten would show,
  // even for the date that is 0.
  int64_t when = -1;
  ASSERT_EQ(ParseHttpDate(GetParam().value, &when), GetParam().ok) << GetParam().value;
  if (GetParam().ok) EXPECT_EQ(when, GetParam().unix);
}
// The first three cases write one moment in the three forms HTTP allows. Two-digit years resolve
// to the right century, 94 to 1994 and 25 to 2025. The day must exist in its year: 29 February
// passes in 2028 and fails in 2027. Hour 24, a zone other than GMT and a one-digit day in the
// first form are refused.
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceHttpDate,
    ::testing::Values(DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
                      DateCase{"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
                      DateCase{"Sun Nov  6 08:49:37 1994", true, 784111777},
                      DateCase{"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
                      DateCase{"Tue, 29 Feb 2028 23:59:59 GMT", true, 1835481599},
                      DateCase{"Wed, 01-Jan-25 00:00:00 GMT", true, 1735689600},
                      DateCase{"Mon, 29 Feb 2027 00:00:00 GMT", false, 0},
                      DateCase{"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
                      DateCase{"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
                      DateCase{"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
                      DateCase{"Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
                      DateCase{"120", false, 0}, DateCase{"", false, 0}));

struct RetryAfterCase {
  const char* label;
  // Complete header lines, each with its CR LF, placed right after the status line.
  std::string headers;
  bool has;
  uint64_t ms;
};
class ServiceHttpRetryAfter : public ::testing::TestWithParam<RetryAfterCase> {};
TEST_P(ServiceHttpRetryAfter, IsADelayOrTheTimeUntilADate) {
  const RetryAfterCase& c = GetParam();
  ResponseHead h;
  ASSERT_EQ(ParseResponseHead("HTTP/1.1 503 Busy\r\n" + c.headers, &h), HeadState::Done);
  // A value no case expects, so the cases that should give 0 fail if the output is never written.
  uint64_t ms = 12345;
  // "now" is 1994-11-06 08:49:37 UTC.
  ASSERT_EQ(RetryAfterMs(h, 784111777, &ms), c.has);
  if (c.has) EXPECT_EQ(ms, c.ms);
}
// Digits are seconds. A huge number is capped at 2^40 seconds, so the product in milliseconds
// still fits in 64 bits. A date is measured from the server's own Date when there is one, 08:50:07
// - 08:50:00 = 7 s, and otherwise from the caller's clock, 08:50:07 - 08:49:37 = 30 s. A date
// already past means no wait, while a negative number counts as no header.
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceHttpRetryAfter,
    ::testing::Values(
        RetryAfterCase{"Seconds", "Retry-After: 120\r\n", true, 120000},
        RetryAfterCase{"Zero", "Retry-After: 0\r\n", true, 0},
        RetryAfterCase{"Huge", "Retry-After: 99999999999999999999999\r\n", true,
                       (UINT64_C(1) << 40) * 1000},
        RetryAfterCase{"DateFromNow", "Retry-After: Sun, 06 Nov 1994 08:50:07 GMT\r\n", true, 30000},
        RetryAfterCase{"DateFromTheServersDate",
                       "Date: Sun, 06 Nov 1994 08:50:00 GMT\r\n"
                       "Retry-After: Sun, 06 Nov 1994 08:50:07 GMT\r\n",
                       true, 7000},
        RetryAfterCase{"DatePassed", "Retry-After: Sat, 05 Nov 1994 08:00:00 GMT\r\n", true, 0},
        RetryAfterCase{"Negative", "Retry-After: -5\r\n", false, 0},
        RetryAfterCase{"Garbage", "Retry-After: soon\r\n", false, 0},
        RetryAfterCase{"None", "", false, 0}),
    [](const ::testing::TestParamInfo<RetryAfterCase>& p) { return std::string(p.param.label); });

TEST(ServiceHttpHead, KeepsValidatorsAndRanges) {
  ResponseHead h;
  ASSERT_EQ(ParseResponseHead("HTTP/1.1 206 Partial\r\nETag: W/\"x\"\r\n"
                              "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                              "Accept-Ranges: bytes\r\nContent-Range: bytes 10-19/20\r\n",
                              &h),
            HeadState::Done);
  // Kept exactly as sent, weak mark and quotes included, because ResumeValidator needs them to
  // tell a weak tag from a strong one.
  EXPECT_EQ(h.etag, "W/\"x\"");
  EXPECT_EQ(h.lastModified, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(h.acceptRanges, "bytes");
  EXPECT_TRUE(h.hasContentRange);
  EXPECT_TRUE(h.contentRangeValid);
  EXPECT_EQ(h.contentRange.first, 10u);
  // A Content-Range that cannot be read does not spoil the head. It is reported as present but
  // invalid, so a caller can tell it from a missing one.
  ASSERT_EQ(ParseResponseHead("HTTP/1.1 206 Partial\r\nContent-Range: nonsense\r\n", &h),
            HeadState::Done);
  EXPECT_TRUE(h.hasContentRange);
  // The same ResponseHead is used again, so the flag set by the first parse must not survive the
  // second.
  EXPECT_FALSE(h.contentRangeValid);
}

TEST(ServiceHttpHead, ResumeIsGuardedByAStrongEtagElseLastModified) {
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  EXPECT_EQ(ResumeValidator("\"v1\"", date), "\"v1\"");
  // A weak tag does not promise identical bytes, so it cannot guard a resumed download and the
  // date is used instead.
  EXPECT_EQ(ResumeValidator("W/\"v1\"", date), date);
  EXPECT_EQ(ResumeValidator("v1", date), date);
  // A quote inside the tag makes it unusable, and without a date there is no validator at all.
  EXPECT_EQ(ResumeValidator("\"a\"b\"", ""), "");
  EXPECT_EQ(ResumeValidator("W/\"v1\"", ""), "");
  // Last-Modified counts only if it parses as an HTTP date.
  EXPECT_EQ(ResumeValidator("", "yesterday"), "");
  // An empty tag in quotes is still a strong tag, unlike a missing one.
  EXPECT_EQ(ResumeValidator("\"\"", ""), "\"\"");
}

struct PlaceCase {
  const char* label;
  std::string head;
  // askedFrom is the first byte requested, where 0 means that no range was asked for. knownTotal
  // is the size learned earlier, or kUnknown.
  uint64_t askedFrom, knownTotal;
  bool fits;
  // Where in the file the first body byte belongs.
  uint64_t offset;
  bool hasTotal;
  uint64_t total;
};
class ServiceHttpPlaceBody : public ::testing::TestWithParam<PlaceCase> {};
TEST_P(ServiceHttpPlaceBody, A206MustAnswerTheRangeAsked) {
  const PlaceCase& c = GetParam();
  ResponseHead h;
  ASSERT_EQ(ParseResponseHead(c.head, &h), HeadState::Done);
  const BodyPlace p = PlaceBody(h, c.askedFrom, c.knownTotal);
  EXPECT_EQ(p.fits, c.fits);
  // When the body does not fit, the other members carry no meaning.
  if (!c.fits) return;
  EXPECT_EQ(p.offset, c.offset);
  EXPECT_EQ(p.hasTotal, c.hasTotal);
  EXPECT_EQ(p.total, c.total);
}
// Not 0, since an empty file is a legitimate known size.
constexpr uint64_t kUnknown = UINT64_MAX;
// A 200 always starts at offset 0, even when byte 20 was asked for. A 206 must start at the byte
// asked for, run to the end of the file and agree with the known total; a "*" total is filled in
// from that known size. For 20-49/50 a Content-Length must be 30, so 31 is refused. A 206 that
// nobody asked for, or one without a usable span, is refused too.
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceHttpPlaceBody,
    ::testing::Values(
        PlaceCase{"Whole", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n", 0, kUnknown, true, 0, true, 50},
        PlaceCase{"WholeToARange", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n", 20, 50, true, 0, true, 50},
        PlaceCase{"WholeChunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", 20, 50, true, 0,
                  false, 0},
        PlaceCase{"Resumed", "HTTP/1.1 206 P\r\nContent-Range: bytes 20-49/50\r\nContent-Length: 30\r\n", 20,
                  50, true, 20, true, 50},
        PlaceCase{"ResumedTotalUnknownBefore", "HTTP/1.1 206 P\r\nContent-Range: bytes 20-49/50\r\n", 20,
                  kUnknown, true, 20, true, 50},
        PlaceCase{"ResumedStarTotal", "HTTP/1.1 206 P\r\nContent-Range: bytes 20-49/*\r\n", 20, 50, true,
                  20, true, 50},
        PlaceCase{"Large", "HTTP/1.1 206 P\r\nContent-Range: bytes 4294967296-6442450943/6442450944\r\n",
                  4294967296ull, kUnknown, true, 4294967296ull, true, 6442450944ull},
        PlaceCase{"StartsLater", "HTTP/1.1 206 P\r\nContent-Range: bytes 21-49/50\r\n", 20, 50, false, 0, false, 0},
        PlaceCase{"StartsEarlier", "HTTP/1.1 206 P\r\nContent-Range: bytes 0-49/50\r\n", 20, 50, false, 0, false, 0},
        PlaceCase{"OtherTotal", "HTTP/1.1 206 P\r\nContent-Range: bytes 20-59/60\r\n", 20, 50, false, 0, false, 0},
        PlaceCase{"StopsShort", "HTTP/1.1 206 P\r\nContent-Range: bytes 20-29/50\r\n", 20, 50, false, 0, false, 0},
        PlaceCase{"StarStopsShort", "HTTP/1.1 206 P\r\nContent-Range: bytes 20-29/*\r\n", 20, 50, false, 0, false, 0},
        PlaceCase{"LengthDisagrees",
                  "HTTP/1.1 206 P\r\nContent-Range: bytes 20-49/50\r\nContent-Length: 31\r\n", 20, 50,
                  false, 0, false, 0},
        PlaceCase{"NoRangeAsked", "HTTP/1.1 206 P\r\nContent-Range: bytes 0-49/50\r\n", 0, kUnknown,
                  false, 0, false, 0},
        PlaceCase{"NoContentRange", "HTTP/1.1 206 P\r\nContent-Length: 30\r\n", 20, 50, false, 0, false, 0},
        PlaceCase{"BadContentRange", "HTTP/1.1 206 P\r\nContent-Range: bytes 20-49\r\n", 20, 50, false, 0, false, 0},
        PlaceCase{"OnlyTotal", "HTTP/1.1 206 P\r\nContent-Range: bytes */50\r\n", 20, 50, false, 0, false, 0}),
    [](const ::testing::TestParamInfo<PlaceCase>& p) { return std::string(p.param.label); });

// Decodes `body` in pieces of `piece` bytes; the state, the body, what is left over.
ChunkState Decode(const std::string& body, size_t piece, std::string* out, std::string* rest) {
  ChunkDecoder d;
  ChunkState state = ChunkState::More;
  for (size_t at = 0; at < body.size();) {
    const size_t n = std::min(piece, body.size() - at);
    size_t used = 0;
    // Appends only chunk data to `out`; sizes, extensions, line ends and trailers are consumed
    // without being stored.
    state = d.Feed(reinterpret_cast<const uint8_t*>(body.data() + at), n, out, &used);
    // Advances by what was consumed and not by what was offered, so bytes after the last chunk end
    // up in `rest`.
    at += used;
    if (state != ChunkState::More) {
      *rest = body.substr(at);
      return state;
    }
  }
  return state;
}

TEST(ServiceHttpChunks, DecodeWholeOrByteByByte) {
  // The chunks hold 5 and, as A is hexadecimal, 10 bytes. The extension and the trailer are
  // skipped, and "next" belongs to whatever follows the body.
  const std::string body = "5;ext=1\r\nhello\r\nA\r\n, chunked!\r\n0\r\nTrailer: x\r\n\r\nnext";
  for (const size_t piece : {body.size(), size_t{1}, size_t{3}}) {
    std::string out, rest;
    EXPECT_EQ(Decode(body, piece, &out, &rest), ChunkState::Done) << piece;
    EXPECT_EQ(out, "hello, chunked!");
    EXPECT_EQ(rest, "next");
  }
}

TEST(ServiceHttpChunks, RefuseWhatIsNotChunked) {
  // In order: a size that is not hexadecimal, data not followed by CR LF, a 16-digit size, a size
  // line without an end, and a trailer line without an end. The last two must be stopped by a
  // bound, because no line end ever arrives.
  for (const std::string& bad :
       {std::string("x\r\n"), std::string("5\r\nhelloXX"), std::string("1234567890abcdef\r\n"),
        std::string(5000, '1'), std::string("0\r\n") + std::string(5000, 't')}) {
    std::string out, rest;
    EXPECT_EQ(Decode(bad, 64, &out, &rest), ChunkState::Malformed) << bad.substr(0, 20);
  }
  std::string trailers = "0\r\n";
  // Running up to and including the limit gives one trailer line too many, though each line is
  // fine by itself.
  for (size_t i = 0; i <= kMaxResponseHeaderLines; ++i) trailers += "T: x\r\n";
  std::string out, rest;
  EXPECT_EQ(Decode(trailers, 64, &out, &rest), ChunkState::Malformed);
  // A body cut before the last chunk still wants more.
  EXPECT_EQ(Decode("5\r\nhel", 64, &out, &rest), ChunkState::More);
}

}  // namespace
