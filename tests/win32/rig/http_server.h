// A loopback HTTP server for the tests: Winsock, 127.0.0.1, an ephemeral
// port, one per test. It serves files from a map, each in a mode of its own,
// and records every path asked for.
//
//   rig::HttpServer http;
//   http.Serve("/files/a.txt", "bytes");
//   http.Serve("/files/slow.bin", std::string(4000, 's'), rig::HttpMode::Slow);
//   ... http.Url("/files/") ...
//
// Every answer carries Content-Length and closes the connection afterwards,
// unless the server keeps connections alive (KeepAlive): then every whole
// answer of a framed kind (not a hostile mode, not a cut) leaves the
// connection open for the next request. A path not in the map is answered
// 404. The hostile modes hold their
// connection until the client closes it or the server stops.
//
// What a download engine meets is served from an HttpResource: Range and
// If-Range against an ETag or a Last-Modified, a body that changes after some
// requests, chunked bodies, cuts at a chosen byte, failures (503 with
// Retry-After, ...) for the first requests, redirects, and bodies of any
// 64-bit length generated from a seed:
//
//   rig::HttpResource big;
//   big.content = rig::HttpContent::Generated(7, 5ull << 30);
//   big.content.etag = "\"v1\"";
//   big.failStatus = 503; big.failTimes = 2; big.retryAfter = 1;
//   http.Serve("/pub/big.bin", big);
//   ... http.log() ...  // method, path, Range, If-Range, status of each request
//
// A server made with HttpStart::Refusing holds its port without listening,
// so every connection is refused, until Listen() or ListenAfter().
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rig {

enum class HttpMode {
  Normal,       // 200, the whole body
  Slow,         // 200, the body trickles (one byte every 20 ms) until done or the server stops
  NotFound,     // 404 with a short body
  DropMidBody,  // 200 announcing the whole body, half of it sent, then the connection closed
  Announce,     // 200 announcing `count` bytes, the body sent, then nothing more (held)
  NeverAnswer,  // the request is read, nothing is sent (held)
  ManyHeaders,  // 200 with `count` extra header lines before the body
  Redirect,     // 302 to the URL that the body holds
};

// What the rig's servers share: all of `length` bytes sent (false when the
// connection failed first), and the value of header `name` in a head (the
// first match, any case, blanks trimmed; empty when none).
bool SendAll(SOCKET s, const char* bytes, size_t length);
std::string HeaderValue(const std::string& head, const char* name);
// A socket bound to 127.0.0.1 on an ephemeral port (*port), not listening
// yet; INVALID_SOCKET when none can be had (Winsock started for it).
SOCKET BindLoopback(uint16_t* port);
// The next connection `listener` accepts, looked for in slices of 50 ms;
// INVALID_SOCKET once `stopping` is set.
SOCKET AcceptNext(SOCKET listener, const std::atomic<bool>& stopping);

// The bytes of a generated body: byte i of (seed) is the same on every call
// and from every offset, so a test computes the source's SHA-256 itself.
void GenerateBytes(uint64_t seed, uint64_t offset, void* out, size_t size);
std::string GeneratedBytes(uint64_t seed, uint64_t offset, size_t size);

// One version of a body and its validators.
struct HttpContent {
  std::string bytes;       // the body, unless generated
  bool generated = false;  // then `length` bytes from GenerateBytes(seed, ...)
  uint64_t seed = 0;
  uint64_t length = 0;
  std::string etag;          // sent as ETag when set, exactly as given ("\"v1\"", W/"v1")
  std::string lastModified;  // sent as Last-Modified when set (an HTTP date)

  static HttpContent Of(std::string bytes);
  static HttpContent Generated(uint64_t seed, uint64_t length);
  uint64_t size() const { return generated ? length : bytes.size(); }
  // `size` bytes from `offset` (within size()).
  void Read(uint64_t offset, size_t size, char* out) const;
};

enum class HttpRanges {
  Honour,  // Accept-Ranges: bytes; a Range gets 206 with its Content-Range, unless If-Range fails
  None,    // no Accept-Ranges, a Range is ignored (200, the whole body)
  Ignore,  // Accept-Ranges: bytes, yet a Range is answered 200 with the whole body
  Misfit,  // a Range gets 206 whose Content-Range (and body) starts one byte later than asked
};

constexpr uint64_t kNoCut = UINT64_MAX;
constexpr uint32_t kAlways = UINT32_MAX;
constexpr int kResetConnection = -1;  // as failStatus: the request is read, the connection reset

// What one path serves. The resource counts the requests it got; request n
// (from 1) is answered:
//   n <= failTimes:            failStatus (with Retry-After when set), or a reset
//   location set:              redirectStatus to `location`, sent as given
//                              (relative or absolute)
//   otherwise:                 the content (`changed` from request changeAfter + 1
//                              on, when changeAfter is set), whole or the asked
//                              range; cut after `cutAt` bytes of this answer's body
//                              on the first `cutTimes` content answers.
// Chunked: `chunkSize` bytes a chunk; a cut inside a chunk (cutAt not a
// multiple of chunkSize) leaves that chunk short, one at a multiple stops at
// a chunk boundary, cutAt equal to the body's length stops before the last
// (zero) chunk. A cut closes the connection.
struct HttpResource {
  HttpContent content;
  HttpContent changed;
  uint32_t changeAfter = 0;  // 0: never changes
  HttpRanges ranges = HttpRanges::Honour;
  bool validatorsOn206 = true;  // false: a 206 carries no ETag or Last-Modified (none need to)

  int failStatus = 503;  // 408, 429, 500, 502, 503, 504, ... or kResetConnection
  uint32_t failTimes = 0;
  int retryAfter = -1;  // seconds; -1: no Retry-After

  std::string location;
  int redirectStatus = 302;

  bool chunked = false;
  size_t chunkSize = 4096;
  uint64_t cutAt = kNoCut;
  uint32_t cutTimes = kAlways;

  // The body sent in pieces of `pieceSize` with `pieceDelayMs` after each
  // (0: as fast as the socket takes it), until done or the server stops.
  size_t pieceSize = 64 * 1024;
  uint32_t pieceDelayMs = 0;
  // When set: once `gateAfter` bytes of a body are sent, the rest waits
  // until the test sets *gate (or the server stops).
  std::shared_ptr<std::atomic<bool>> gate;
  uint64_t gateAfter = 0;

  // Under KeepAlive: answered with "Connection: close" all the same, or as
  // HTTP/1.0 with "Connection: keep-alive" (which a client must not reuse);
  // either way the server closes the connection after the answer.
  bool closeAfter = false;
  bool http10 = false;
};

// One request as the server read it, and the status it answered.
struct HttpRequest {
  std::string method, path;
  std::string range;    // the Range header, empty when none
  std::string ifRange;  // the If-Range header, empty when none
  std::string host;     // the Host header
  size_t connection = 0;  // the connection it came on, counted from 1
  int status = 0;       // 0: no status line sent (held, reset)
};

enum class HttpStart {
  Listening,  // listening on return
  Refusing,   // the port bound but not listening: connections are refused until Listen()
};

class HttpServer {
 public:
  explicit HttpServer(HttpStart start = HttpStart::Listening);  // ok() tells
  ~HttpServer();  // closes every connection and waits for its threads
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool ok() const { return listener_ != INVALID_SOCKET; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string Url(const std::string& path) const;

  // `count`: the announced length (Announce) or the header lines (ManyHeaders).
  void Serve(const std::string& path, std::string body, HttpMode mode = HttpMode::Normal,
             uint64_t count = 0);
  void Serve(const std::string& path, const HttpResource& resource);

  // A Refusing server starts listening (at once, or `delayMs` later from a
  // thread of its own). Refused connections reach no socket, so the server
  // cannot count them: a test that wants N refusals calls Listen() once it
  // saw N attempts fail.
  bool Listen();
  void ListenAfter(DWORD delayMs);
  bool listening() const { return listening_; }

  // From now on, connections are kept alive after a whole answer (one that
  // waits `idleCloseMs` for its next request, 0: forever, is closed).
  void KeepAlive(DWORD idleCloseMs = 0);
  // The connections accepted so far.
  size_t connections() const;
  // Closes the connections that wait for their next request now (their end
  // of stream goes at once), as a server whose idle time-out passed.
  void CloseIdleConnections();

  // The paths asked for, in the order the requests arrived.
  std::vector<std::string> requests() const;
  // Every request, in the order they arrived.
  std::vector<HttpRequest> log() const;
  // The most requests open at one time: when a request is read, it and the
  // held connections that the client has not closed (a close that came
  // before the request counts, however late the holding thread sees it).
  size_t peakAnswering() const;
  // Held connections that ended because the client closed them.
  size_t closedByClient() const;

 private:
  struct File {
    std::string body;
    HttpMode mode;
    uint64_t count;
    bool isResource = false;
    HttpResource resource;
    uint32_t requests = 0, contentAnswers = 0;
  };
  void Hold(SOCKET client);
  void AcceptLoop();
  // Every request of one connection, then its close.
  void Answer(SOCKET client, size_t connection);
  // The next request's head (the first, or one on a kept connection); false
  // when none comes (closed, idle too long, CloseIdleConnections).
  bool AwaitRequest(SOCKET client, bool first, std::string* head);
  // One request answered; false when the connection is to be reset. *keep:
  // the answer went out whole and leaves the connection open.
  bool AnswerRequest(SOCKET client, size_t connection, const std::string& head, bool* keep);
  // The status sent, or kResetConnection; recorded in log_[entry] as the head goes out.
  // `asked`: the request as read (its method, Range and If-Range). *keep:
  // in, whether the answer may keep its connection; out, whether it does.
  int AnswerResource(SOCKET client, size_t entry, const HttpRequest& asked,
                     const HttpResource& resource, uint32_t request, uint32_t contentAnswer,
                     bool* keep);
  void Record(size_t entry, int status);
  bool SendBody(SOCKET client, const HttpContent& content, uint64_t offset, uint64_t length,
                const HttpResource& resource, bool cut);

  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listening_{false};
  std::thread opener_;  // ListenAfter's
  mutable std::mutex lock_;
  std::map<std::string, File> files_;
  std::vector<HttpRequest> log_;
  size_t peakAnswering_ = 0, closedByClient_ = 0;
  bool keepAlive_ = false;
  DWORD idleCloseMs_ = 0;
  size_t connections_ = 0;
  std::vector<SOCKET> idle_;        // kept connections waiting for their next request
  std::vector<SOCKET> closedIdle_;  // of those, the ones CloseIdleConnections closed
  std::vector<SOCKET> held_;  // connections in Hold
  std::vector<SOCKET> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace rig
