// The reference service's HTTP client, its pure part: URLs, redirects, the
// response head with its bounds, chunked bodies, fed whole and byte by byte.
#include <gtest/gtest.h>

#include <string>

#include "service/http_response.h"
#include "service/memory_budget.h"

namespace {

using namespace zxservice;

struct UrlCase {
  const char* url;
  bool ok;
  bool https;
  const char* host;
  uint16_t port;
  const char* target;
};
class ServiceHttpUrl : public ::testing::TestWithParam<UrlCase> {};
TEST_P(ServiceHttpUrl, SplitsIntoServerAndTarget) {
  const UrlCase& c = GetParam();
  HttpUrl u;
  ASSERT_EQ(ParseHttpUrl(c.url, &u), c.ok) << c.url;
  if (!c.ok) return;
  EXPECT_EQ(u.https, c.https);
  EXPECT_EQ(u.host, c.host);
  EXPECT_EQ(u.port, c.port);
  EXPECT_EQ(u.target, c.target);
}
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
  EXPECT_TRUE(SameServer("http://H:80/a", "http://h/b"));
  EXPECT_FALSE(SameServer("http://h/a", "https://h/a"));
  EXPECT_FALSE(SameServer("http://h/a", "http://h:81/a"));
  EXPECT_FALSE(SameServer("http://h/a", "http://h.evil/a"));
  EXPECT_FALSE(SameServer("http://h/a", "not a url"));
}

TEST(ServiceHttpUrl, LocationsResolveAgainstTheUrlAskedFor) {
  const std::string base = "http://h:8080/dir/file.txt?q=1";
  EXPECT_EQ(ResolveLocation(base, "http://o/x"), "http://o/x");
  EXPECT_EQ(ResolveLocation(base, "//o/x"), "http://o/x");
  EXPECT_EQ(ResolveLocation(base, "/x"), "http://h:8080/x");
  EXPECT_EQ(ResolveLocation(base, "x.txt"), "http://h:8080/dir/x.txt");
  EXPECT_EQ(ResolveLocation(base, "a?b://c"), "http://h:8080/dir/a?b://c");
  EXPECT_EQ(ResolveLocation("bad", "/x"), "");
}

// Feeds `bytes` to a HeadReader in pieces of `piece` bytes; the state, and the bytes left over.
HeadState FeedHead(HeadReader* r, const std::string& bytes, size_t piece, std::string* rest) {
  HeadState state = HeadState::NeedMore;
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(piece, bytes.size() - at);
    size_t used = 0;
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
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: x\r\ncontent-length:  5 \r\nLocation: /n\r\n\r\nhello";
  for (const size_t piece : {response.size(), size_t{1}, size_t{7}}) {
    HeadReader r;
    std::string rest;
    ASSERT_EQ(FeedHead(&r, response, piece, &rest), HeadState::Done) << piece;
    EXPECT_EQ(r.head().status, 200);
    EXPECT_TRUE(r.head().hasLength);
    EXPECT_EQ(r.head().length, 5u);
    EXPECT_EQ(r.head().location, "/n");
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
  EXPECT_EQ(FeedHead(&r, GetParam().bytes, 4096, &rest), GetParam().state);
}

std::string Lines(size_t count, size_t length) {
  std::string out = "HTTP/1.1 200 OK\r\n";
  for (size_t i = 0; i < count; ++i) out += "X: " + std::string(length, 'v') + "\r\n";
  return out + "\r\n";
}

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
  ASSERT_EQ(ParseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n"
                              "Transfer-Encoding: identity, Chunked",
                              &h),
            HeadState::Done);
  EXPECT_TRUE(h.chunked);
  EXPECT_FALSE(h.hasLength);
}

// Decodes `body` in pieces of `piece` bytes; the state, the body, what is left over.
ChunkState Decode(const std::string& body, size_t piece, std::string* out, std::string* rest) {
  ChunkDecoder d;
  ChunkState state = ChunkState::More;
  for (size_t at = 0; at < body.size();) {
    const size_t n = std::min(piece, body.size() - at);
    size_t used = 0;
    state = d.Feed(reinterpret_cast<const uint8_t*>(body.data() + at), n, out, &used);
    at += used;
    if (state != ChunkState::More) {
      *rest = body.substr(at);
      return state;
    }
  }
  return state;
}

TEST(ServiceHttpChunks, DecodeWholeOrByteByByte) {
  const std::string body = "5;ext=1\r\nhello\r\nA\r\n, chunked!\r\n0\r\nTrailer: x\r\n\r\nnext";
  for (const size_t piece : {body.size(), size_t{1}, size_t{3}}) {
    std::string out, rest;
    EXPECT_EQ(Decode(body, piece, &out, &rest), ChunkState::Done) << piece;
    EXPECT_EQ(out, "hello, chunked!");
    EXPECT_EQ(rest, "next");
  }
}

TEST(ServiceHttpChunks, RefuseWhatIsNotChunked) {
  for (const std::string& bad :
       {std::string("x\r\n"), std::string("5\r\nhelloXX"), std::string("1234567890abcdef\r\n"),
        std::string(5000, '1'), std::string("0\r\n") + std::string(5000, 't')}) {
    std::string out, rest;
    EXPECT_EQ(Decode(bad, 64, &out, &rest), ChunkState::Malformed) << bad.substr(0, 20);
  }
  std::string trailers = "0\r\n";
  for (size_t i = 0; i <= kMaxResponseHeaderLines; ++i) trailers += "T: x\r\n";
  std::string out, rest;
  EXPECT_EQ(Decode(trailers, 64, &out, &rest), ChunkState::Malformed);
  // A body cut before the last chunk still wants more.
  EXPECT_EQ(Decode("5\r\nhel", 64, &out, &rest), ChunkState::More);
}

TEST(ServiceMemoryBudget, TakesUpToItsLimitAndGivesBack) {
  MemoryBudget budget;
  budget.SetLimit(100);
  EXPECT_TRUE(budget.Take(60));
  EXPECT_FALSE(budget.Take(41));
  EXPECT_TRUE(budget.Take(40));
  EXPECT_FALSE(budget.Take(1));
  budget.Give(100);
  {
    BudgetHold hold(budget);
    EXPECT_TRUE(hold.GrowTo(80));
    EXPECT_FALSE(hold.GrowTo(101));
    EXPECT_EQ(hold.bytes(), 80u);
    BudgetHold moved = std::move(hold);
    EXPECT_EQ(budget.held(), 80u);
    moved.ForceTo(150);  // bytes that exist already count past the limit
    EXPECT_EQ(budget.held(), 150u);
    EXPECT_FALSE(budget.Take(1));
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_FALSE(budget.Take(static_cast<size_t>(-1)));
}

}  // namespace
