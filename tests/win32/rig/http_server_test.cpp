// The rig's HTTP server against a plain Winsock client written here: the
// status lines, headers and bytes that a download engine's tests rely on.
#include "rig/http_server.h"

#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rig/sha256.h"

namespace {

// What one exchange brought back: the head as sent, the body bytes as they
// came off the wire (still chunked when chunked), and how the connection ended.
struct Reply {
  int connectError = 0;  // WSA error of connect, 0 when connected
  bool reset = false;    // the connection ended with a reset
  // Stays 0 when no full head came back or when the head does not start with "HTTP/1.1 ", so a
  // reset and an HTTP/1.0 answer both show as 0.
  int status = 0;
  std::string head, body;
};

// Sends the request, then reads until the connection ends, so it suits only answers after which
// the server closes. Against a kept connection it would sit until the receive time-out. It does
// not follow redirects. Without a blank line in the received bytes, head and body stay empty and
// status stays 0.
Reply Fetch(uint16_t port, const std::string& request) {
  Reply reply;
  // WSAStartup is not called here, so Winsock must already be running; every test makes its
  // HttpServer before it fetches.
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // Read before closesocket, which may replace the thread's last error.
    reply.connectError = WSAGetLastError();
    closesocket(s);
    return reply;
  }
  // Winsock takes this option as a DWORD of milliseconds. It bounds each recv, not the whole
  // exchange, so a slow body that keeps trickling is still read to its end.
  const DWORD timeoutMs = 10000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
             sizeof(timeoutMs));
  send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string all;
  char buffer[8192];
  for (;;) {
    const int n = recv(s, buffer, sizeof(buffer), 0);
    if (n == 0) break;
    if (n < 0) {
      // A time-out also ends up here: reset stays false and the bytes received so far are parsed
      // as usual.
      reply.reset = WSAGetLastError() == WSAECONNRESET;
      break;
    }
    all.append(buffer, static_cast<size_t>(n));
  }
  closesocket(s);
  const size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  // end + 2 keeps the CRLF of the last header line, which HasLine needs to match that line like
  // the others.
  reply.head = all.substr(0, end + 2);
  reply.body = all.substr(end + 4);
  // The prefix is 9 characters long, and atoi stops at the blank after the code.
  if (reply.head.compare(0, 9, "HTTP/1.1 ") == 0) reply.status = atoi(reply.head.c_str() + 9);
  return reply;
}

// How a chunked body ended.
enum class Ending {
  Plain,        // not chunked: the bytes up to the close
  LastChunk,    // through the zero chunk and its empty line
  AtBoundary,   // after a whole chunk, before the next size line
  InsideChunk,  // fewer bytes than the chunk announced
};

// Decodes a chunked body; `*ending` says where it stopped.
std::string Dechunk(const std::string& wire, Ending* ending) {
  std::string data;
  size_t at = 0;
  for (;;) {
    // Looked at only where a size line would start. With 16-byte chunks cut at 32, two chunks of 4
    // + 16 + 2 bytes make 44 on the wire, and `at` reaches 44 exactly. An empty body ends here
    // too, with no data.
    if (at == wire.size()) {
      *ending = Ending::AtBoundary;
      return data;
    }
    const size_t line = wire.find("\r\n", at);
    // Bytes of a size line without its CRLF count as a cut inside a chunk, not at a boundary.
    if (line == std::string::npos) {
      *ending = Ending::InsideChunk;
      return data;
    }
    // Chunk sizes are hexadecimal: "10" means 16 bytes. strtoul stops at the first other
    // character, so a chunk extension would be skipped.
    const size_t size = strtoul(wire.substr(at, line - at).c_str(), nullptr, 16);
    at = line + 2;
    // Exactly one empty line must follow the zero chunk. Trailers, extra bytes or a missing CRLF
    // all give InsideChunk.
    if (size == 0) {
      *ending = wire.compare(at, std::string::npos, "\r\n") == 0 ? Ending::LastChunk
                                                                   : Ending::InsideChunk;
      return data;
    }
    // The 2 covers the CRLF after the data, so a chunk with all its data but no CRLF is still
    // unfinished. `at` cannot exceed wire.size() here, because the CRLF just found lies within it.
    // Cut at 40 with chunks of 16, the third chunk announces 16 and holds 8; substr takes those 8,
    // which makes 40 in all.
    if (wire.size() - at < size + 2) {
      data += wire.substr(at, size);
      *ending = Ending::InsideChunk;
      return data;
    }
    data += wire.substr(at, size);
    at += size + 2;
  }
}

// Expected bytes come from the rig's own generator, so the cases check which bytes are sent, not
// what the generator makes. The RigGeneratedBytes test covers the generator itself.
std::string G(uint64_t seed, uint64_t offset, size_t size) {
  return rig::GeneratedBytes(seed, offset, size);
}

// One request of a case and what must come back.
struct Exchange {
  std::string method = "GET";
  std::string range, ifRange;  // request headers, none when empty
  int status = 200;            // 0: a reset, no status line
  std::vector<std::string> lines;  // header lines the head must hold
  std::vector<std::string> absent;  // header names it must not hold
  std::string body;            // decoded when chunked
  Ending ending = Ending::Plain;
};

// The exchanges run in order against one resource on one server, so its request counts carry over
// from one to the next. Their order matters wherever failTimes, changeAfter or cutTimes is set.
struct Case {
  std::string name;
  rig::HttpResource resource;
  std::vector<Exchange> exchanges;
};

// Builds a GET exchange. Callers set `method` for HEAD and `absent` afterwards, as neither is a
// parameter.
Exchange Get(int status, std::string body, std::vector<std::string> lines = {},
             std::string range = "", std::string ifRange = "", Ending ending = Ending::Plain) {
  Exchange e;
  e.status = status;
  e.body = std::move(body);
  e.lines = std::move(lines);
  e.range = std::move(range);
  e.ifRange = std::move(ifRange);
  e.ending = ending;
  return e;
}

rig::HttpResource Generated(uint64_t seed, uint64_t length, std::string etag = "",
                            std::string lastModified = "") {
  rig::HttpResource r;
  r.content = rig::HttpContent::Generated(seed, length);
  r.content.etag = std::move(etag);
  r.content.lastModified = std::move(lastModified);
  return r;
}

// Some cases below spell these two dates out again in their expected header lines, so a change
// here has to be made there as well.
const char kMonday[] = "Mon, 07 Dec 2026 10:00:00 GMT";
const char kTuesday[] = "Tue, 08 Dec 2026 10:00:00 GMT";

// `otherServer` is a complete URL, used only as a redirect target. Each case fills a fresh
// resource, so settings do not leak from one case to the next.
std::vector<Case> Cases(const std::string& otherServer) {
  std::vector<Case> cases;
  // The quotes belong to the value, because an etag is sent exactly as given.
  const std::string v1 = "\"v1\"", v2 = "\"v2\"";
  {
    Case c{"range forms", Generated(7, 100, v1, kMonday), {}};
    // With 100 bytes, "40-" runs to byte 99, which is 60 bytes; "90-500" is clamped to 90-99; "-5"
    // means the last five, 95-99. A start of 100 is one past the end and gets 416. A list of two
    // ranges is answered with the whole body.
    c.exchanges = {
        Get(200, G(7, 0, 100), {"Content-Length: 100", "Accept-Ranges: bytes", "ETag: \"v1\"",
                                 "Last-Modified: Mon, 07 Dec 2026 10:00:00 GMT"}),
        Get(206, G(7, 40, 60), {"Content-Range: bytes 40-99/100", "Content-Length: 60"},
            "bytes=40-"),
        Get(206, G(7, 10, 10), {"Content-Range: bytes 10-19/100"}, "bytes=10-19"),
        Get(206, G(7, 90, 10), {"Content-Range: bytes 90-99/100"}, "bytes=90-500"),
        Get(206, G(7, 95, 5), {"Content-Range: bytes 95-99/100"}, "bytes=-5"),
        Get(416, "", {"Content-Range: bytes */100"}, "bytes=100-"),
        Get(200, G(7, 0, 100), {"Content-Length: 100"}, "bytes=0-9,20-29"),
    };
    cases.push_back(c);
  }
  {
    Case c{"range answered with the whole body", Generated(7, 100, v1), {}};
    c.resource.ranges = rig::HttpRanges::Ignore;
    c.exchanges = {Get(200, G(7, 0, 100), {"Content-Length: 100", "Accept-Ranges: bytes"},
                       "bytes=40-")};
    cases.push_back(c);
  }
  {
    Case c{"range not offered", Generated(7, 100), {}};
    c.resource.ranges = rig::HttpRanges::None;
    c.exchanges = {Get(200, G(7, 0, 100), {"Content-Length: 100"}, "bytes=40-")};
    // The resource has no etag or date, so neither validator header may appear; Accept-Ranges is
    // missing because of HttpRanges::None.
    c.exchanges[0].absent = {"Accept-Ranges", "ETag", "Last-Modified"};
    cases.push_back(c);
  }
  {
    Case c{"206 that does not fit", Generated(7, 100, v1), {}};
    c.resource.ranges = rig::HttpRanges::Misfit;
    // "40-" is answered from byte 41, which leaves 59 bytes. After byte 99 there is no later byte
    // to start at, so there the answer starts one earlier, at 98, and still does not fit the
    // request.
    c.exchanges = {
        Get(206, G(7, 41, 59), {"Content-Range: bytes 41-99/100"}, "bytes=40-"),
        Get(206, G(7, 98, 2), {"Content-Range: bytes 98-99/100"}, "bytes=99-"),
    };
    cases.push_back(c);
  }
  {
    Case c{"if-range against an etag", Generated(7, 100, v1, kMonday), {}};
    // Only the identical strong etag yields the range. The weak form of the same tag gets the
    // whole body, since If-Range needs a strong match.
    c.exchanges = {
        Get(206, G(7, 40, 60), {"Content-Range: bytes 40-99/100"}, "bytes=40-", v1),
        Get(200, G(7, 0, 100), {"Content-Length: 100"}, "bytes=40-", v2),
        Get(200, G(7, 0, 100), {"Content-Length: 100"}, "bytes=40-", "W/\"v1\""),
    };
    cases.push_back(c);
  }
  {
    Case c{"if-range against a date", Generated(7, 100, "", kMonday), {}};
    // The date has to be equal, not merely recent enough: Tuesday is later than the resource's
    // Monday and still gets the whole body.
    c.exchanges = {
        Get(206, G(7, 40, 60), {"Content-Range: bytes 40-99/100"}, "bytes=40-", kMonday),
        Get(200, G(7, 0, 100), {"Content-Length: 100"}, "bytes=40-", kTuesday),
    };
    cases.push_back(c);
  }
  {
    Case c{"weak etag never holds", Generated(7, 100, "W/\"v1\""), {}};
    // Both sides carry the same weak tag, and the range is refused all the same.
    c.exchanges = {Get(200, G(7, 0, 100), {"ETag: W/\"v1\""}, "bytes=40-", "W/\"v1\"")};
    cases.push_back(c);
  }
  {
    // Cut on the first answer, changed from the second: the resume's guard fails.
    Case c{"body changes between attempts", Generated(7, 100, v1, kMonday), {}};
    c.resource.changed = rig::HttpContent::Generated(8, 120);
    c.resource.changed.etag = v2;
    c.resource.changed.lastModified = kTuesday;
    // Request 1 gets the old content, and every later one gets `changed`.
    c.resource.changeAfter = 1;
    c.resource.cutAt = 40;
    c.resource.cutTimes = 1;
    // The first answer announces 100 bytes and delivers 40. The resume sends the old etag, so it
    // gets all 120 new bytes with status 200. The third request asks with the new etag and gets
    // bytes 40-119, uncut because cutTimes is used up.
    c.exchanges = {
        Get(200, G(7, 0, 40), {"Content-Length: 100", "ETag: \"v1\""}),
        Get(200, G(8, 0, 120), {"Content-Length: 120", "ETag: \"v2\"",
                                 "Last-Modified: Tue, 08 Dec 2026 10:00:00 GMT"},
            "bytes=40-", v1),
        Get(206, G(8, 40, 80), {"Content-Range: bytes 40-119/120"}, "bytes=40-", v2),
    };
    cases.push_back(c);
  }
  {
    Case c{"cut once then resumed", Generated(7, 100, v1), {}};
    c.resource.cutAt = 30;
    c.resource.cutTimes = 1;
    c.exchanges = {
        Get(200, G(7, 0, 30), {"Content-Length: 100"}),
        Get(206, G(7, 30, 70), {"Content-Range: bytes 30-99/100"}, "bytes=30-", v1),
    };
    cases.push_back(c);
  }
  {
    Case c{"cut every time, the range too", Generated(7, 100), {}};
    c.resource.cutAt = 30;
    // cutTimes keeps its default, kAlways. The cut counts from the start of each answer's body, so
    // the range from 50 delivers bytes 50-79 while its Content-Range still says 50-99.
    c.exchanges = {
        Get(200, G(7, 0, 30), {"Content-Length: 100"}),
        Get(206, G(7, 50, 30), {"Content-Range: bytes 50-99/100"}, "bytes=50-"),
    };
    cases.push_back(c);
  }
  // `received` is the decoded length that gets through, before the framing is counted.
  struct ChunkCut {
    const char* name;
    uint64_t cutAt;
    size_t received;
    Ending ending;
  };
  // 100 bytes in chunks of 16 are six full chunks and one of 4. A cut at 40 falls 8 bytes into the
  // third chunk, and one at 32 falls right after the second. A cut at 100 sends all the data but
  // no zero chunk, and one at 0 sends the head alone.
  for (const ChunkCut& cut : {ChunkCut{"chunked whole", rig::kNoCut, 100, Ending::LastChunk},
                              ChunkCut{"chunked cut inside a chunk", 40, 40, Ending::InsideChunk},
                              ChunkCut{"chunked cut at a chunk boundary", 32, 32, Ending::AtBoundary},
                              ChunkCut{"chunked cut before the last chunk", 100, 100,
                                       Ending::AtBoundary},
                              ChunkCut{"chunked cut before any chunk", 0, 0, Ending::AtBoundary}}) {
    Case c{cut.name, Generated(7, 100), {}};
    c.resource.chunked = true;
    c.resource.chunkSize = 16;
    c.resource.cutAt = cut.cutAt;
    c.exchanges = {Get(200, G(7, 0, cut.received), {"Transfer-Encoding: chunked"}, "", "",
                       cut.ending)};
    cases.push_back(c);
  }
  {
    Case c{"chunked range", Generated(7, 100, v1), {}};
    c.resource.chunked = true;
    // 7 does not divide 40, so the range ends with a chunk of 5, and the decoder meets both full
    // and short chunks.
    c.resource.chunkSize = 7;
    c.exchanges = {Get(206, G(7, 60, 40), {"Content-Range: bytes 60-99/100", "Transfer-Encoding: chunked"},
                       "bytes=60-", "", Ending::LastChunk)};
    cases.push_back(c);
  }
  for (int status : {408, 429, 500, 502, 503, 504}) {
    Case c{"status " + std::to_string(status) + " twice then 200", Generated(7, 100), {}};
    c.resource.failStatus = status;
    c.resource.failTimes = 2;
    c.resource.retryAfter = 3;
    const Exchange failed = Get(status, "", {"Retry-After: 3"});
    // Requests 1 and 2 are within failTimes; request 3 is the first to reach the content.
    c.exchanges = {failed, failed, Get(200, G(7, 0, 100), {"Content-Length: 100"})};
    c.exchanges[0].body = c.exchanges[1].body = "";  // checked by status only
    cases.push_back(c);
  }
  {
    Case c{"503 without retry-after", Generated(7, 10), {}};
    c.resource.failTimes = 1;
    // failStatus is 503 by default. The body is 19 characters and a newline, hence the length of
    // 20.
    c.exchanges = {Get(503, "Service Unavailable\n", {"Content-Length: 20"}), Get(200, G(7, 0, 10))};
    c.exchanges[0].absent = {"Retry-After"};
    cases.push_back(c);
  }
  {
    Case c{"reset then up", Generated(7, 100), {}};
    c.resource.failStatus = rig::kResetConnection;
    c.resource.failTimes = 1;
    // Status 0 makes the test expect a reset and an empty head.
    c.exchanges = {Get(0, ""), Get(200, G(7, 0, 100))};
    cases.push_back(c);
  }
  {
    Case c{"relative redirect", Generated(7, 10), {}};
    c.resource.location = "/pub/next.bin";
    c.resource.redirectStatus = 301;
    // The location wins over the content: the 10 generated bytes are not sent, and the relative
    // path goes out unresolved.
    c.exchanges = {Get(301, "", {"Location: /pub/next.bin", "Content-Length: 0"})};
    cases.push_back(c);
  }
  {
    Case c{"redirect to another server after a 503", Generated(7, 10), {}};
    c.resource.location = otherServer;
    c.resource.redirectStatus = 307;
    c.resource.failTimes = 1;
    // Failures come before the redirect, so the Location header appears only from the second
    // request on.
    c.exchanges = {Get(503, ""), Get(307, "", {"Location: " + otherServer})};
    c.exchanges[0].body = "";
    cases.push_back(c);
  }
  {
    Case c{"head", Generated(7, 100, v1), {}};
    // The head announces the length a GET would have. As the status is 200, the empty body is
    // compared too, and a single body byte would fail the case.
    Exchange head = Get(200, "", {"Content-Length: 100", "ETag: \"v1\""});
    head.method = "HEAD";
    c.exchanges = {head};
    cases.push_back(c);
  }
  {
    Case c{"stored bytes in small pieces", {}, {}};
    c.resource.content = rig::HttpContent::Of("stored bytes, sent slowly");
    c.resource.pieceSize = 4;
    c.resource.pieceDelayMs = 1;
    // The text is 25 bytes long and "sent slowly" starts at byte 14, so a range has to hold across
    // the 4-byte pieces as well.
    c.exchanges = {Get(200, "stored bytes, sent slowly"),
                   Get(206, "sent slowly", {"Content-Range: bytes 14-24/25"}, "bytes=14-")};
    cases.push_back(c);
  }
  {
    // 64-bit lengths: 5 GiB + 123 bytes, no file, only the asked bytes made.
    const uint64_t size = (5ull << 30) + 123;
    Case c{"body larger than 4 GiB", Generated(9, size, v1), {}};
    // The first range is the last 200 bytes. The second runs from 5 bytes below 4 GiB to 5 bytes
    // past it, so an offset held in 32 bits would wrap in the middle. The third starts exactly at
    // the length and gets 416.
    c.exchanges = {
        Get(206, G(9, size - 200, 200), {"Content-Range: bytes 5368709043-5368709242/5368709243",
                                          "Content-Length: 200"},
            "bytes=5368709043-"),
        Get(206, G(9, (4ull << 30) - 5, 10), {"Content-Range: bytes 4294967291-4294967300/5368709243"},
            "bytes=4294967291-4294967300"),
        Get(416, "", {"Content-Range: bytes */5368709243"}, "bytes=5368709243-"),
    };
    // HEAD checks the full length without 5 GiB crossing the socket.
    Exchange head = Get(200, "", {"Content-Length: 5368709243"});
    head.method = "HEAD";
    c.exchanges.push_back(head);
    cases.push_back(c);
  }
  return cases;
}

// Matches a whole line between two CRLFs, so "Content-Length: 100" does not match "Content-Length:
// 1000". Case and spacing must be exact, and the status line cannot match because no CRLF precedes
// it.
bool HasLine(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST(RigHttpServer, AnswersEachCaseAndLogsItsRequests) {
  // Supplies a real URL to redirect to. It lives through all the cases so that its log can be
  // checked at the end.
  rig::HttpServer other;
  ASSERT_TRUE(other.ok());
  for (const Case& c : Cases(other.Url("/elsewhere/file.bin"))) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the request counts at zero and keeps the log to that
    // case's exchanges.
    rig::HttpServer http;
    ASSERT_TRUE(http.ok());
    http.Serve("/pub/file.bin", c.resource);
    for (size_t i = 0; i < c.exchanges.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i + 1));
      const Exchange& e = c.exchanges[i];
      std::string request = e.method + " /pub/file.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      if (!e.range.empty()) request += "Range: " + e.range + "\r\n";
      if (!e.ifRange.empty()) request += "If-Range: " + e.ifRange + "\r\n";
      const Reply reply = Fetch(http.port(), request + "\r\n");
      // An ASSERT leaves the whole test, so the remaining cases do not run after one.
      ASSERT_EQ(reply.connectError, 0);
      EXPECT_EQ(reply.status, e.status) << reply.head;
      if (e.status == 0) {
        EXPECT_TRUE(reply.reset);
        EXPECT_EQ(reply.head, "");
        continue;
      }
      // A cut answer must also end with an orderly close; only the status 0 exchanges may see a
      // reset.
      EXPECT_FALSE(reply.reset);
      for (const std::string& line : e.lines) {
        EXPECT_TRUE(HasLine(reply.head, line)) << line << "\n" << reply.head;
      }
      for (const std::string& name : e.absent) {
        EXPECT_EQ(reply.head.find("\r\n" + name + ":"), std::string::npos) << name;
      }
      if (e.status == 200) EXPECT_EQ(reply.head.find("\r\nContent-Range:"), std::string::npos);
      if (e.ending == Ending::Plain) {
        EXPECT_FALSE(HasLine(reply.head, "Transfer-Encoding: chunked"));
        // A 2xx body is always compared, even against an empty one. For other statuses an empty
        // expectation means the body is not checked. Comparing inside EXPECT_TRUE keeps a mismatch
        // from printing the raw bytes.
        if ((e.status >= 200 && e.status < 300) || !e.body.empty()) EXPECT_TRUE(reply.body == e.body);
      } else {
        Ending ending = Ending::Plain;
        EXPECT_TRUE(Dechunk(reply.body, &ending) == e.body);
        EXPECT_EQ(ending, e.ending);
      }
    }
    const std::vector<rig::HttpRequest> log = http.log();
    ASSERT_EQ(log.size(), c.exchanges.size());
    // Each exchange ended before the next began, so the log's arrival order is the order of the
    // exchanges. A reset is logged with status 0, the same value the exchange expects.
    for (size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].method, c.exchanges[i].method);
      EXPECT_EQ(log[i].path, "/pub/file.bin");
      EXPECT_EQ(log[i].range, c.exchanges[i].range);
      EXPECT_EQ(log[i].ifRange, c.exchanges[i].ifRange);
      EXPECT_EQ(log[i].status, c.exchanges[i].status);
    }
  }
  EXPECT_TRUE(other.log().empty());
}

// The plain modes of before, in the same log.
TEST(RigHttpServer, LogsThePlainModesAndUnknownPaths) {
  rig::HttpServer http;
  http.Serve("/a.txt", "bytes");
  http.Serve("/moved", "http://127.0.0.1:1/x", rig::HttpMode::Redirect);
  // A plain mode answers a Range with 200 and the whole body, but the header still lands in the
  // log.
  const Reply a = Fetch(http.port(), "GET /a.txt HTTP/1.1\r\nRange: bytes=1-\r\n\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "bytes");
  EXPECT_EQ(Fetch(http.port(), "GET /moved HTTP/1.1\r\n\r\n").status, 302);
  EXPECT_EQ(Fetch(http.port(), "HEAD /none HTTP/1.1\r\n\r\n").status, 404);
  const std::vector<rig::HttpRequest> log = http.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].range, "bytes=1-");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[1].status, 302);
  EXPECT_EQ(log[2].method, "HEAD");
  EXPECT_EQ(log[2].status, 404);
  EXPECT_EQ(http.requests(), (std::vector<std::string>{"/a.txt", "/moved", "/none"}));
}

TEST(RigHttpServer, RefusesUntilItListens) {
  rig::HttpServer http(rig::HttpStart::Refusing);
  ASSERT_TRUE(http.ok());
  http.Serve("/a.txt", "up");
  EXPECT_FALSE(http.listening());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Fetch(http.port(), "GET /a.txt HTTP/1.1\r\n\r\n").connectError, WSAECONNREFUSED);
  }
  ASSERT_TRUE(http.Listen());
  const Reply reply = Fetch(http.port(), "GET /a.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.connectError, 0);
  EXPECT_EQ(reply.body, "up");
  // The three refused attempts never reached the server, so only the answered request is logged.
  EXPECT_EQ(http.log().size(), 1u);
}

TEST(RigHttpServer, ListensAfterAWhile) {
  rig::HttpServer http(rig::HttpStart::Refusing);
  http.Serve("/a.txt", "up");
  // The delay has to outlast the first attempt below, which expects a refusal.
  http.ListenAfter(1000);
  EXPECT_EQ(Fetch(http.port(), "GET /a.txt HTTP/1.1\r\n\r\n").connectError, WSAECONNREFUSED);
  Reply reply;
  for (int i = 0; i < 200; ++i) {  // bounded: 10 s
    reply = Fetch(http.port(), "GET /a.txt HTTP/1.1\r\n\r\n");
    // Only a refusal is worth another try; any other outcome, good or bad, goes to the checks
    // below.
    if (reply.connectError != WSAECONNREFUSED) break;
    Sleep(50);
  }
  EXPECT_EQ(reply.connectError, 0);
  EXPECT_EQ(reply.body, "up");
  EXPECT_TRUE(http.listening());
}

// Requests one after another on one connection, as a keep-alive client sends them.
class KeptConnection {
 public:
  // A constructor returns no result, so callers check connected() before they use the connection.
  explicit KeptConnection(uint16_t port) : s_(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = connect(s_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    const DWORD timeoutMs = 10000;
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof(timeoutMs));
  }
  // The object owns the socket, so each one is used in place rather than copied.
  ~KeptConnection() { closesocket(s_); }
  bool connected() const { return connected_; }
  // The head of the answer to GET `path` and its body (Content-Length); an
  // empty head when the connection ended first.
  std::string Get(const std::string& path, std::string* body) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(s_, request.data(), static_cast<int>(request.size()), 0);
    // Bytes left in in_ from an earlier read are searched first. Receive returns false on a close,
    // an error or a time-out, which ends the wait.
    while (in_.find("\r\n\r\n") == std::string::npos && Receive()) {
    }
    const size_t end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return std::string();
    const std::string head = in_.substr(0, end + 2);
    // 16 is the length of "Content-Length: ". The head must carry that header in exactly this
    // spelling, so chunked answers cannot be read with this method.
    const size_t length = static_cast<size_t>(atoi(head.c_str() + head.find("Content-Length: ") + 16));
    // Part or all of the body may have come with the head, so only the missing bytes are waited
    // for.
    while (in_.size() < end + 4 + length && Receive()) {
    }
    *body = in_.substr(end + 4, length);
    // Drops just this answer; anything after it stays for the next call.
    in_.erase(0, end + 4 + length);
    return head;
  }
  // True when the server ended the connection (within the receive time-out).
  bool Ended() {
    char byte;
    // Reads the socket, not in_, so the previous answer must have been taken in whole before this
    // is called.
    return recv(s_, &byte, 1, 0) <= 0;
  }

 private:
  bool Receive() {
    char buffer[4096];
    const int n = recv(s_, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    in_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  SOCKET s_;
  bool connected_ = false;
  // Bytes received but not yet handed out by Get.
  std::string in_;
};

TEST(RigHttpServer, KeepsAConnectionAliveUntilItIsClosedAsIdle) {
  rig::HttpServer http;
  ASSERT_TRUE(http.ok());
  http.KeepAlive();
  rig::HttpResource file;
  file.content = rig::HttpContent::Of("kept");
  rig::HttpResource closing = file;
  closing.closeAfter = true;
  rig::HttpResource old = file;
  old.http10 = true;
  http.Serve("/kept", file);
  http.Serve("/closing", closing);
  http.Serve("/old", old);
  KeptConnection c(http.port());
  ASSERT_TRUE(c.connected());
  std::string body;
  const std::string first = c.Get("/kept", &body);
  EXPECT_EQ(body, "kept");
  // HTTP/1.1 connections persist by default, so a kept answer needs no Connection header.
  EXPECT_EQ(first.find("Connection:"), std::string::npos) << first;
  EXPECT_NE(c.Get("/kept", &body), "");
  // A 404 is a whole, framed answer too and leaves the connection open.
  EXPECT_NE(c.Get("/missing", &body).find("404"), std::string::npos);
  http.CloseIdleConnections();
  EXPECT_TRUE(c.Ended());
  const std::vector<rig::HttpRequest> asked = http.log();
  ASSERT_EQ(asked.size(), 3u);
  // The third request, the 404, still came on the first connection, so all three shared it.
  EXPECT_EQ(asked[2].connection, 1u);
  EXPECT_EQ(asked[2].host, "127.0.0.1");
  // Each path needs a connection of its own because the server closes after either answer. Both
  // heads carry a Connection header: "close" for one, "keep-alive" under HTTP/1.0 for the other.
  for (const char* path : {"/closing", "/old"}) {
    KeptConnection once(http.port());
    const std::string head = once.Get(path, &body);
    EXPECT_NE(head.find("Connection: "), std::string::npos) << head;
    EXPECT_TRUE(once.Ended()) << path;
  }
  // One connection for the three kept requests, and one each for /closing and /old.
  EXPECT_EQ(http.connections(), 3u);
}

TEST(RigGeneratedBytes, AreTheSameFromEveryOffsetAndDifferBySeed) {
  const std::string whole = rig::GeneratedBytes(7, 0, 1000);
  // Offsets 7, 8 and 9 lie around an 8-byte edge, and 501 is odd and far from the start; 501 + 37
  // stays within the 1000 bytes.
  for (uint64_t offset : {0u, 1u, 7u, 8u, 9u, 501u}) {
    EXPECT_TRUE(rig::GeneratedBytes(7, offset, 37) == whole.substr(offset, 37)) << offset;
  }
  EXPECT_NE(rig::GeneratedBytes(8, 0, 1000), whole);
  EXPECT_NE(whole.substr(0, 500), whole.substr(500, 500));
  // Far offsets are bytes of their own, not a repeat of the start.
  EXPECT_NE(rig::GeneratedBytes(7, 5ull << 30, 64), whole.substr(0, 64));
  // The offset property again beyond 32 bits: starting 3 bytes later gives the same bytes as
  // skipping 3.
  EXPECT_EQ(rig::GeneratedBytes(7, (5ull << 30) + 3, 5), rig::GeneratedBytes(7, 5ull << 30, 8).substr(3));
}

TEST(RigSha256, KnownDigestsAndTheGeneratedSource) {
  EXPECT_EQ(rig::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(rig::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Across the helper's 1 MiB buffer, from an odd offset.
  const uint64_t length = (3u << 20) + 5;
  const std::string bytes = rig::GeneratedBytes(11, 3, static_cast<size_t>(length));
  const std::string digest = rig::Sha256OfGenerated(11, 3, length);
  // The digest made from the generator must equal the one over the same bytes held in memory.
  EXPECT_EQ(digest, rig::Sha256Hex(bytes));
  char path[MAX_PATH], folder[MAX_PATH];
  GetTempPathA(sizeof(folder), folder);
  // With 0 as the number, Windows picks a unique name and creates the file; CREATE_ALWAYS then
  // opens it anew.
  GetTempFileNameA(folder, "zxs", 0, path);
  const HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  // The file was opened with no sharing, so it has to be closed before Sha256OfFile can open it.
  CloseHandle(file);
  EXPECT_EQ(rig::Sha256OfFile(path), digest);
  DeleteFileA(path);
  // A file that is gone gives an empty string, which differs from the digest of empty input
  // checked above.
  EXPECT_EQ(rig::Sha256OfFile(path), "");
}

}  // namespace
