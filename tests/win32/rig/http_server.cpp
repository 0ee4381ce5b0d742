/*
 * Serves configured answers on loopback, one thread per connection, with faults on request:
 * failures, resets, cut bodies, odd ranges, stalls. Each request is logged and counted under lock_
 * and its entry copied there, so that the answer itself is sent without the lock and the test can
 * change entries meanwhile. A connection's thread loops between waiting for a head and answering
 * it for as long as the answer lets the connection be kept. Long waits run in slices that watch
 * stopping_, which lets the destructor join every thread. The socket and header helpers serve the
 * proxy as well.
 */
#include "rig/http_server.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace rig {
namespace {

// Tested before each read, so the head can pass it by up to one buffer.
constexpr size_t kMaxRequestHead = 16 * 1024;


// The connection's line of a head: kept for the next request, or closed after the answer.
const char* ConnectionLine(bool keep) { return keep ? "" : "Connection: close\r\n"; }

// `extra` must be whole lines, each with its own line end, because Content-Length follows it
// directly. Without `keep` the answer announces the close.
std::string Head(int status, const char* reason, uint64_t length, const std::string& extra = "",
                 bool keep = false) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/octet-stream\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n" + ConnectionLine(keep) + "\r\n";
}

// The status line each of the plain modes sends (0: none).
int LegacyStatus(HttpMode mode) {
  switch (mode) {
    case HttpMode::NotFound: return 404;
    case HttpMode::Redirect: return 302;
    case HttpMode::NeverAnswer: return 0;
    // Modes that break off or stall after their status line also count as 200, since that is what
    // the client was sent.
    default: return 200;
  }
}

// True when the peer has closed `s` (its end of stream is queued), without taking anything.
bool PeerClosed(SOCKET s) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(s, &ready);
  timeval now{0, 0};
  // Nothing readable at this instant means no end of stream either, so the peer counts as still
  // there.
  if (select(0, &ready, nullptr, nullptr, &now) != 1) return false;
  char byte;
  // Peeking leaves the byte for the thread that owns the connection. Zero is an orderly end, a
  // negative result a reset.
  return recv(s, &byte, 1, MSG_PEEK) <= 0;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// ASCII only, whatever the locale, which is enough for header names.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }


// Decimal digits in [*at, end) into *value; false on none or overflow.
bool ParseNumber(const std::string& text, size_t* at, size_t end, uint64_t* value) {
  const size_t begin = *at;
  uint64_t v = 0;
  while (*at < end && text[*at] >= '0' && text[*at] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[*at] - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a digit 5 still
    // fits and gives UINT64_MAX, while a digit 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
    ++*at;
  }
  *value = v;
  return *at != begin;
}

// What a Range header leads to: None sends the whole content as 200, Satisfiable a 206,
// Unsatisfiable a 416.
enum class RangeAsk { None, Satisfiable, Unsatisfiable };

// A single byte range "bytes=A-B", "bytes=A-" or "bytes=-N" against `size`.
// Anything else (several ranges, another unit, a malformed one) is ignored,
// as a server may.
RangeAsk ParseRange(const std::string& value, uint64_t size, uint64_t* first, uint64_t* last) {
  if (value.compare(0, 6, "bytes=") != 0 || value.find(',') != std::string::npos) {
    return RangeAsk::None;
  }
  size_t at = 6;
  const size_t end = value.size();
  uint64_t a = 0, b = 0;
  if (at < end && value[at] == '-') {
    ++at;
    if (!ParseNumber(value, &at, end, &b) || at != end) return RangeAsk::None;
    // Asking for the last 0 bytes, or for any of an empty content, cannot be met. Past this test
    // size - 1 cannot wrap. With size 100, "bytes=-30" gives 70 to 99 and "bytes=-500" gives 0 to
    // 99.
    if (b == 0 || size == 0) return RangeAsk::Unsatisfiable;
    *first = size > b ? size - b : 0;
    *last = size - 1;
    return RangeAsk::Satisfiable;
  }
  if (!ParseNumber(value, &at, end, &a) || at >= end || value[at] != '-') return RangeAsk::None;
  ++at;
  if (at == end) {
    // An open end becomes the largest number and is clipped to the last byte below.
    b = UINT64_MAX;
  } else if (!ParseNumber(value, &at, end, &b) || at != end || b < a) {
    return RangeAsk::None;
  }
  // This also catches size 0, so size - 1 below cannot wrap. With size 100, "bytes=90-200" gives
  // 90 to 99 and "bytes=100-" is unsatisfiable.
  if (a >= size) return RangeAsk::Unsatisfiable;
  *first = a;
  *last = b < size - 1 ? b : size - 1;
  return RangeAsk::Satisfiable;
}

// If-Range: an entity tag matches a strong ETag that is the same, a date the
// Last-Modified that is the same.
bool IfRangeHolds(const std::string& value, const HttpContent& content) {
  if (!value.empty() && (value[0] == '"' || value.compare(0, 2, "W/") == 0)) {
    // A weak tag never holds, whether the client sent it or the content carries it.
    return !content.etag.empty() && content.etag.compare(0, 2, "W/") != 0 && value == content.etag;
  }
  return !content.lastModified.empty() && value == content.lastModified;
}

// Each step can be undone on 64 bits, so different inputs give different results and no two blocks
// of one seed share a word.
uint64_t Mix(uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

// send may take only part, so this goes on until all is out. The 64 KB limit also keeps the length
// within an int. On false, some of the bytes may already have gone.
bool SendAll(SOCKET s, const char* bytes, size_t length) {
  while (length != 0) {
    const int n = send(s, bytes, static_cast<int>(std::min<size_t>(length, 64 * 1024)), 0);
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Starts after the first line end, so the request line is never matched. The first header of that
// name wins, in any letter case. An absent header and an empty one both give an empty string.
std::string HeaderValue(const std::string& head, const char* name) {
  const size_t nameLength = strlen(name);
  size_t line = head.find("\r\n");
  while (line != std::string::npos && line + 2 < head.size()) {
    const size_t start = line + 2;
    const size_t next = head.find("\r\n", start);
    const size_t end = next == std::string::npos ? head.size() : next;
    // The length test keeps the index inside the line. The colon must come right after the name,
    // so "Range" does not match "Range-Unit: x".
    if (end - start > nameLength && head[start + nameLength] == ':') {
      bool same = true;
      for (size_t i = 0; i < nameLength && same; ++i) same = Lower(head[start + i]) == Lower(name[i]);
      if (same) {
        size_t a = start + nameLength + 1, b = end;
        while (a < b && (head[a] == ' ' || head[a] == '\t')) ++a;
        while (b > a && (head[b - 1] == ' ' || head[b - 1] == '\t')) --b;
        return head.substr(a, b - a);
      }
    }
    line = next;
  }
  return std::string();
}

void GenerateBytes(uint64_t seed, uint64_t offset, void* out, size_t size) {
  // Block k of 8 bytes is a mix of the seed and k, little-endian.
  const uint64_t base = Mix(seed ^ 0x5A4458525A4458ull);
  auto* to = static_cast<uint8_t*>(out);
  while (size != 0) {
    // Whole blocks go the fast way; a start or an end inside a block goes below. Offset 5 and size
    // 10 give bytes 5 to 7 of block 0, then bytes 0 to 6 of block 1. Any piece therefore equals
    // the same stretch of the whole sequence.
    if (offset % 8 == 0 && size >= 8) {
      const uint64_t word = Mix(base + (offset / 8 + 1) * 0x9E3779B97F4A7C15ull);
      for (unsigned i = 0; i < 8; ++i) to[i] = static_cast<uint8_t>(word >> (8 * i));
      to += 8;
      offset += 8;
      size -= 8;
      continue;
    }
    const uint64_t block = offset / 8;
    const uint64_t word = Mix(base + (block + 1) * 0x9E3779B97F4A7C15ull);
    for (unsigned i = static_cast<unsigned>(offset % 8); i < 8 && size != 0; ++i, --size, ++offset) {
      *to++ = static_cast<uint8_t>(word >> (8 * i));
    }
  }
}

std::string GeneratedBytes(uint64_t seed, uint64_t offset, size_t size) {
  std::string bytes(size, '\0');
  GenerateBytes(seed, offset, &bytes[0], size);
  return bytes;
}

HttpContent HttpContent::Of(std::string bytes) {
  HttpContent content;
  content.bytes = std::move(bytes);
  return content;
}

// Only the seed and the length are kept and Read computes the bytes when asked, so a huge body
// costs no memory.
HttpContent HttpContent::Generated(uint64_t seed, uint64_t length) {
  HttpContent content;
  content.generated = true;
  content.seed = seed;
  content.length = length;
  return content;
}

// There is no bounds check: offset + size must stay within the content, which the clipped ranges
// of AnswerResource ensure.
void HttpContent::Read(uint64_t offset, size_t size, char* out) const {
  if (generated) {
    GenerateBytes(seed, offset, out, size);
  } else {
    memcpy(out, bytes.data() + offset, size);
  }
}

// Starts Winsock as well, and the owner's destructor calls WSACleanup. The socket is bound but not
// yet listening. `port` is written only on success.
SOCKET BindLoopback(uint16_t* port) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return INVALID_SOCKET;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, which getsockname then reads back.
  address.sin_port = 0;
  int size = sizeof(address);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  *port = ntohs(address.sin_port);
  return s;
}

// Returns INVALID_SOCKET only once `stopping` is set. A failed accept, such as for a client that
// has already gone, just goes round again.
SOCKET AcceptNext(SOCKET listener, const std::atomic<bool>& stopping) {
  while (!stopping) {
    // In slices, so that a server that stops never waits on a blocked accept.
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    timeval slice{0, 50 * 1000};
    if (select(0, &ready, nullptr, nullptr, &slice) != 1) continue;
    const SOCKET client = accept(listener, nullptr, nullptr);
    if (client != INVALID_SOCKET) return client;
  }
  return INVALID_SOCKET;
}

HttpServer::HttpServer(HttpStart start) {
  listener_ = BindLoopback(&port_);
  if (listener_ == INVALID_SOCKET) return;
  // Bound and not listening, the port is held and every connection to it refused.
  if (start == HttpStart::Listening && !Listen()) {
    closesocket(listener_);
    listener_ = INVALID_SOCKET;
  }
}

// Can be called again: once listening, it returns true and starts no second acceptor. The lock
// makes this hold between a test's call and the thread of ListenAfter.
bool HttpServer::Listen() {
  std::lock_guard<std::mutex> hold(lock_);
  if (listening_) return true;
  if (listener_ == INVALID_SOCKET || listen(listener_, SOMAXCONN) != 0) return false;
  listening_ = true;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// Only the first call counts. The delay is slept in steps of 10 ms so that a server being
// destroyed does not wait it out.
void HttpServer::ListenAfter(DWORD delayMs) {
  if (opener_.joinable()) return;
  opener_ = std::thread([this, delayMs] {
    const ULONGLONG until = GetTickCount64() + delayMs;
    while (!stopping_ && GetTickCount64() < until) Sleep(10);
    if (!stopping_) Listen();
  });
}

// The opener is joined before the acceptor because it may still be starting it. After both, open_
// and threads_ no longer grow.
HttpServer::~HttpServer() {
  stopping_ = true;
  if (opener_.joinable()) opener_.join();
  if (acceptor_.joinable()) acceptor_.join();
  {
    // Ends the transfers still running (a slow body the test gave up on).
    std::lock_guard<std::mutex> hold(lock_);
    for (SOCKET s : open_) shutdown(s, SD_BOTH);
  }
  // Joined without the lock, which Answer needs in order to finish.
  for (std::thread& t : threads_) t.join();
  if (listener_ != INVALID_SOCKET) closesocket(listener_);
  WSACleanup();
}

std::string HttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Replaces the whole entry of the path, its request counts included. `count` is the announced
// length for Announce and the number of extra lines for ManyHeaders; the other modes do not read
// it. For Redirect the body is the Location.
void HttpServer::Serve(const std::string& path, std::string body, HttpMode mode,
                       uint64_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  File file;
  file.body = std::move(body);
  file.mode = mode;
  file.count = count;
  files_[path] = std::move(file);
}

void HttpServer::Serve(const std::string& path, const HttpResource& resource) {
  std::lock_guard<std::mutex> hold(lock_);
  File file;
  file.mode = HttpMode::Normal;
  file.count = 0;
  file.isResource = true;
  file.resource = resource;
  files_[path] = std::move(file);
}

size_t HttpServer::peakAnswering() const {
  std::lock_guard<std::mutex> hold(lock_);
  return peakAnswering_;
}

size_t HttpServer::closedByClient() const {
  std::lock_guard<std::mutex> hold(lock_);
  return closedByClient_;
}

// Keeps a connection open without sending, until the client closes it or the server stops. What
// the client sends meanwhile is thrown away.
void HttpServer::Hold(SOCKET client) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    held_.push_back(client);
  }
  char sink[4096];
  while (!stopping_) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(client, &ready);
    timeval slice{0, 50 * 1000};
    if (select(0, &ready, nullptr, nullptr, &slice) != 1) continue;
    // An end of stream or a reset, both counted as closed by the client. The socket leaves held_
    // here, before Answer closes it, so PeerClosed is never given a closed handle.
    if (recv(client, sink, sizeof(sink), 0) <= 0) {
      std::lock_guard<std::mutex> hold(lock_);
      ++closedByClient_;
      held_.erase(std::remove(held_.begin(), held_.end(), client), held_.end());
      return;
    }
  }
  std::lock_guard<std::mutex> hold(lock_);
  held_.erase(std::remove(held_.begin(), held_.end(), client), held_.end());
}

std::vector<std::string> HttpServer::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> paths;
  for (const HttpRequest& r : log_) paths.push_back(r.path);
  return paths;
}

std::vector<HttpRequest> HttpServer::log() const {
  std::lock_guard<std::mutex> hold(lock_);
  return log_;
}

// Sends `length` bytes of the content from `offset`. cutAt counts from the start of this answer,
// not of the content. False means that a send failed or the server stopped.
bool HttpServer::SendBody(SOCKET client, const HttpContent& content, uint64_t offset,
                          uint64_t length, const HttpResource& resource, bool cut) {
  const uint64_t stopAt = cut && resource.cutAt < length ? resource.cutAt : length;
  // At least 1, so that a piece size of 0 still makes progress.
  const size_t piece = std::max<size_t>(1, std::min<size_t>(resource.pieceSize, 64 * 1024));
  // Without chunking the whole body is one chunk, so the outer loop runs once.
  const uint64_t chunkSize = resource.chunked ? std::max<size_t>(1, resource.chunkSize) : length;
  std::string buffer(piece, '\0');
  uint64_t sent = 0;
  while (sent < stopAt && !stopping_) {
    const uint64_t chunkStart = sent;
    const uint64_t chunk = std::min<uint64_t>(chunkSize, length - sent);
    if (resource.chunked) {
      char line[32];
      snprintf(line, sizeof(line), "%llx\r\n", static_cast<unsigned long long>(chunk));
      if (!SendAll(client, line, strlen(line))) return false;
    }
    // A cut can fall inside a chunk whose full size was already announced. With length 10, chunks
    // of 4 and a cut at 6, the second chunk says 4 and carries 2.
    const uint64_t chunkEnd = std::min<uint64_t>(chunkStart + chunk, stopAt);
    while (sent < chunkEnd && !stopping_) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, chunkEnd - sent));
      content.Read(offset + sent, n, &buffer[0]);
      if (!SendAll(client, buffer.data(), n)) return false;
      sent += n;
      // Waits in steps of at most 10 ms so that a stop is noticed: a delay of 25 sleeps 10, 10 and
      // 5.
      for (uint32_t waited = 0; waited < resource.pieceDelayMs && !stopping_; waited += 10) {
        Sleep(std::min<uint32_t>(10, resource.pieceDelayMs - waited));
      }
      while (resource.gate && offset + sent >= resource.gateAfter && !*resource.gate && !stopping_) Sleep(10);
    }
    // A whole chunk ends with its line end; a cut inside one leaves it short.
    if (resource.chunked && sent == chunkStart + chunk && !SendAll(client, "\r\n", 2)) return false;
  }
  if (sent < stopAt) return false;  // the server stopped
  // No last chunk after a cut, so a chunked client can tell that the body is incomplete. True here
  // means only that the bytes went out; the caller still closes the connection.
  if (cut && resource.cutAt != kNoCut) return true;
  // The empty chunk ends a chunked body, and for an empty content it is the whole body.
  return !resource.chunked || SendAll(client, "0\r\n\r\n", 5);
}

// The log only grows, so an entry's index stays right while other connections add theirs. Callers
// record before sending, so a client that has its answer finds the status in the log.
void HttpServer::Record(size_t entry, int status) {
  std::lock_guard<std::mutex> hold(lock_);
  log_[entry].status = status;
}

// Tries the planned failures first, then the redirect, then the content. `request` counts this
// path's requests from 1, `contentAnswer` only those past the failures. `keep` comes in as
// permission to keep the connection and goes out as whether to do so.
int HttpServer::AnswerResource(SOCKET client, size_t entry, const HttpRequest& asked,
                               const HttpResource& r, uint32_t request, uint32_t contentAnswer,
                               bool* keep) {
  const std::string& method = asked.method;
  // Whether this answer may leave its connection open; it is kept once it went out whole.
  const bool mayKeep = *keep && !r.closeAfter && !r.http10;
  *keep = false;
  // With failTimes 2, requests 1 and 2 fail and request 3 is the first to go on, whichever
  // connections they came on.
  if (request <= r.failTimes) {
    if (r.failStatus == kResetConnection) {
      // A close with no linger sends a reset, not an end of stream.
      linger abort{1, 0};
      setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof(abort));
      return kResetConnection;
    }
    const std::string body = std::string(Reason(r.failStatus)) + "\n";
    const std::string extra =
        r.retryAfter >= 0 ? "Retry-After: " + std::to_string(r.retryAfter) + "\r\n" : "";
    // The answer to HEAD still announces the length of the body it leaves out.
    const std::string reply = Head(r.failStatus, Reason(r.failStatus), body.size(), extra, mayKeep) +
                              (method == "HEAD" ? "" : body);
    Record(entry, r.failStatus);
    *keep = SendAll(client, reply.data(), reply.size()) && mayKeep;
    return r.failStatus;
  }
  if (!r.location.empty()) {
    const std::string reply = Head(r.redirectStatus, Reason(r.redirectStatus), 0,
                                   "Location: " + r.location + "\r\n", mayKeep);
    Record(entry, r.redirectStatus);
    *keep = SendAll(client, reply.data(), reply.size()) && mayKeep;
    return r.redirectStatus;
  }
  // With changeAfter 1 the first request gets `content` and later ones `changed`; 0 means that it
  // never changes.
  const HttpContent& content = r.changeAfter != 0 && request > r.changeAfter ? r.changed : r.content;
  const uint64_t size = content.size();
  // Kept apart from `extra` because a 206 carries them only when validatorsOn206 is set.
  std::string validators, extra;
  if (!content.etag.empty()) validators += "ETag: " + content.etag + "\r\n";
  if (!content.lastModified.empty()) validators += "Last-Modified: " + content.lastModified + "\r\n";
  if (r.ranges != HttpRanges::None) extra += "Accept-Ranges: bytes\r\n";

  int status = 200;
  uint64_t first = 0, last = size == 0 ? 0 : size - 1;
  const std::string& range = asked.range;
  const std::string& ifRange = asked.ifRange;
  // An If-Range that no longer holds leads to the whole content as 200, so a client does not join
  // pieces of two versions.
  if (!range.empty() && (r.ranges == HttpRanges::Honour || r.ranges == HttpRanges::Misfit) &&
      (ifRange.empty() || IfRangeHolds(ifRange, content))) {
    switch (ParseRange(range, size, &first, &last)) {
      case RangeAsk::None:
        first = 0;
        last = size == 0 ? 0 : size - 1;
        break;
      case RangeAsk::Unsatisfiable: {
        const std::string reply =
            Head(416, Reason(416), 0,
                 validators + extra + "Content-Range: bytes */" + std::to_string(size) + "\r\n",
                 mayKeep);
        Record(entry, 416);
        *keep = SendAll(client, reply.data(), reply.size()) && mayKeep;
        return 416;
      }
      case RangeAsk::Satisfiable:
        status = 206;
        // With size 100, 0-49 becomes 1-49, 5-5 becomes 6-6 and 99-99 becomes 98-99. A single byte
        // has no other range to offer, hence the test on size.
        if (r.ranges == HttpRanges::Misfit && size > 1) {
          // A range that is not the one asked for, its header and body agreeing.
          first = first + 1 < size ? first + 1 : first - 1;
          last = std::max(last, first);
        }
        break;
    }
  }
  // Both ends are included: 90 to 99 is 10 bytes.
  const uint64_t length = status == 206 ? last - first + 1 : size;
  if (status != 206 || r.validatorsOn206) extra = validators + extra;
  if (status == 206) {
    extra += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
             std::to_string(size) + "\r\n";
  } else {
    first = 0;
  }
  // Built here and not by Head, because the version can be 1.0 and the length can give way to
  // chunking.
  std::string reply = std::string(r.http10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) +
                      " " + Reason(status) + "\r\nContent-Type: application/octet-stream\r\n" + extra;
  reply += r.chunked ? "Transfer-Encoding: chunked\r\n"
                     : "Content-Length: " + std::to_string(length) + "\r\n";
  // An HTTP/1.0 answer says keep-alive, as old servers do: the client must still not reuse it.
  reply += r.http10 ? "Connection: keep-alive\r\n\r\n" : std::string(ConnectionLine(mayKeep)) + "\r\n";
  Record(entry, status);
  if (!SendAll(client, reply.data(), reply.size())) return status;
  if (method == "HEAD") {
    *keep = mayKeep;
    return status;
  }
  // With cutTimes 1 only the first content answer is cut. A cut answer never keeps its connection,
  // since the close is what shows the client the missing bytes.
  const bool cut = r.cutAt != kNoCut && contentAnswer <= r.cutTimes;
  *keep = SendBody(client, content, first, length, r, cut) && !cut && mayKeep;
  return status;
}

void HttpServer::AcceptLoop() {
  for (SOCKET client; (client = AcceptNext(listener_, stopping_)) != INVALID_SOCKET;) {
    std::lock_guard<std::mutex> hold(lock_);
    open_.push_back(client);
    // Numbered from 1 in the order accepted; the number goes into each logged request, so a test
    // can see which ones shared a connection.
    const size_t number = ++connections_;
    threads_.emplace_back([this, client, number] { Answer(client, number); });
  }
}

// False tells Answer to close. The first request goes straight to the read and its 10 second
// timeout; later ones first wait as idle.
bool HttpServer::AwaitRequest(SOCKET client, bool first, std::string* head) {
  head->clear();
  char buffer[2048];
  if (!first) {
    // Kept alive: wait for the next request, or for the server to close the connection.
    {
      std::lock_guard<std::mutex> hold(lock_);
      idle_.push_back(client);
    }
    const ULONGLONG since = GetTickCount64();
    bool readable = false;
    // An idleCloseMs_ of 0 sets no limit.
    while (!stopping_ && (idleCloseMs_ == 0 || GetTickCount64() - since < idleCloseMs_)) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (std::find(closedIdle_.begin(), closedIdle_.end(), client) != closedIdle_.end()) break;
      }
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(client, &ready);
      timeval slice{0, 20 * 1000};
      if (select(0, &ready, nullptr, nullptr, &slice) == 1) {
        readable = true;
        break;
      }
    }
    // Looked up again under the lock, because CloseIdleConnections may have marked the socket
    // after the last look. Both lists are cleared of it, so a later connection given the same
    // handle value does not inherit the mark.
    std::lock_guard<std::mutex> hold(lock_);
    idle_.erase(std::remove(idle_.begin(), idle_.end(), client), idle_.end());
    const bool closed = std::find(closedIdle_.begin(), closedIdle_.end(), client) != closedIdle_.end();
    closedIdle_.erase(std::remove(closedIdle_.begin(), closedIdle_.end(), client), closedIdle_.end());
    // The mark wins over a request that arrived at the same moment: that one is neither read nor
    // logged.
    if (!readable || closed) return false;
  }
  while (head->find("\r\n\r\n") == std::string::npos && head->size() < kMaxRequestHead) {
    const int n = recv(client, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    head->append(buffer, static_cast<size_t>(n));
  }
  return !head->empty();
}

void HttpServer::Answer(SOCKET client, size_t connection) {
  const DWORD timeoutMs = 10000;
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
             sizeof(timeoutMs));
  std::string head;
  bool reset = false;
  for (bool first = true; AwaitRequest(client, first, &head); first = false) {
    bool keep = false;
    reset = !AnswerRequest(client, connection, head, &keep);
    if (reset || !keep) break;
  }
  // Taking the socket out of open_ and closing it under one lock keeps the destructor from
  // shutting down a handle already closed.
  std::lock_guard<std::mutex> hold(lock_);
  open_.erase(std::remove(open_.begin(), open_.end(), client), open_.end());
  // Skipped for a reset, because it would send an orderly end of stream first.
  if (!reset) shutdown(client, SD_SEND);
  closesocket(client);
}

bool HttpServer::AnswerRequest(SOCKET client, size_t connection, const std::string& head, bool* keep) {
  // "GET /path HTTP/1.1"
  const size_t start = head.find(' ');
  const size_t end = start == std::string::npos ? std::string::npos : head.find(' ', start + 1);
  const std::string path =
      end == std::string::npos ? std::string() : head.substr(start + 1, end - start - 1);
  HttpRequest request;
  request.method = start == std::string::npos ? std::string() : head.substr(0, start);
  request.path = path;
  request.range = HeaderValue(head, "Range");
  request.ifRange = HeaderValue(head, "If-Range");
  request.host = HeaderValue(head, "Host");
  request.connection = connection;
  // Kept alive when the server keeps connections and the client did not ask to close.
  const bool mayKeep = keepAlive_ && HeaderValue(head, "Connection") != "close";
  // What a path that was never served gets.
  File file;
  file.body = "not found";
  file.mode = HttpMode::NotFound;
  file.count = 0;
  size_t entry = 0;
  uint32_t requestNumber = 0, contentAnswer = 0;
  {
    // Logging, counting and copying share one lock, so each request has its own number and the
    // answer works on a copy that a new Serve cannot change.
    std::lock_guard<std::mutex> hold(lock_);
    entry = log_.size();
    log_.push_back(request);
    auto it = files_.find(path);
    if (it != files_.end()) {
      File& served = it->second;
      requestNumber = ++served.requests;
      // Planned failures and redirects are not counted: with failTimes 2 the third request is
      // content answer 1, so cutTimes starts from there.
      if (served.isResource && requestNumber > served.resource.failTimes &&
          served.resource.location.empty()) {
        contentAnswer = ++served.contentAnswers;
      }
      file = served;
    }
    // This request plus the held connections whose client is still there. Hold may not yet have
    // removed one that was just closed, and counting it would make a client that replaces a
    // connection look like two.
    size_t open = 1;
    for (SOCKET h : held_) open += PeerClosed(h) ? 0 : 1;
    peakAnswering_ = std::max(peakAnswering_, open);
  }
  int status = 0;
  *keep = false;
  if (file.isResource) {
    *keep = mayKeep;
    status = AnswerResource(client, entry, request, file.resource, requestNumber, contentAnswer, keep);
  } else {
    status = LegacyStatus(file.mode);
    Record(entry, status);
  }
  if (status == kResetConnection) return false;
  // The modes that do not set `keep` below end with the connection closed.
  if (!file.isResource) switch (file.mode) {
    case HttpMode::Normal: {
      const std::string reply = Head(200, "OK", file.body.size(), "", mayKeep) + file.body;
      *keep = SendAll(client, reply.data(), reply.size()) && mayKeep;
      break;
    }
    case HttpMode::NotFound: {
      const std::string reply = Head(404, "Not Found", file.body.size(), "", mayKeep) + file.body;
      *keep = SendAll(client, reply.data(), reply.size()) && mayKeep;
      break;
    }
    case HttpMode::DropMidBody: {
      // Announces the full length and sends half: of 9 bytes, 4 go out before the close.
      const std::string reply =
          Head(200, "OK", file.body.size()) + file.body.substr(0, file.body.size() / 2);
      SendAll(client, reply.data(), reply.size());
      break;
    }
    case HttpMode::Announce: {
      // `count` is announced as the length whatever the body holds. With a larger count the client
      // is left waiting for the rest.
      const std::string reply = Head(200, "OK", file.count) + file.body;
      if (SendAll(client, reply.data(), reply.size())) Hold(client);
      break;
    }
    case HttpMode::NeverAnswer:
      Hold(client);
      break;
    case HttpMode::ManyHeaders: {
      // Sent in pieces: the client may stop reading (and close) at any point.
      std::string lines = "HTTP/1.1 200 OK\r\n";
      for (uint64_t i = 0; i < file.count && !stopping_; ++i) {
        lines += "X-Line-" + std::to_string(i) + ": v\r\n";
        // Sent about 64 KB at a time, so a huge count does not build up in memory.
        if (lines.size() >= 64 * 1024) {
          if (!SendAll(client, lines.data(), lines.size())) break;
          lines.clear();
        }
      }
      lines += "Content-Length: " + std::to_string(file.body.size()) + "\r\n\r\n" + file.body;
      SendAll(client, lines.data(), lines.size());
      break;
    }
    case HttpMode::Redirect: {
      const std::string reply = Head(302, "Found", 0, "Location: " + file.body + "\r\n", mayKeep);
      *keep = SendAll(client, reply.data(), reply.size()) && mayKeep;
      break;
    }
    case HttpMode::Slow: {
      const std::string h = Head(200, "OK", file.body.size());
      if (!SendAll(client, h.data(), h.size())) break;
      // One byte every 20 ms or more, so 100 bytes take at least 2 seconds.
      for (size_t i = 0; i < file.body.size() && !stopping_; ++i) {
        if (!SendAll(client, &file.body[i], 1)) break;
        Sleep(20);
      }
      break;
    }
  }
  // True even when a send failed, since `keep` is false then and the connection closes normally.
  // False is for a reset only.
  return true;
}

// Without this call each connection closes after one answer.
void HttpServer::KeepAlive(DWORD idleCloseMs) {
  std::lock_guard<std::mutex> hold(lock_);
  keepAlive_ = true;
  idleCloseMs_ = idleCloseMs;
}

size_t HttpServer::connections() const {
  std::lock_guard<std::mutex> hold(lock_);
  return connections_;
}

// Reaches only the connections waiting between requests at this moment; one in the middle of an
// answer is left alone. The mark makes AwaitRequest give the connection up even if a request has
// just come in.
void HttpServer::CloseIdleConnections() {
  std::lock_guard<std::mutex> hold(lock_);
  for (SOCKET s : idle_) {
    // The end of stream goes at once; the connection's thread then closes it.
    shutdown(s, SD_SEND);
    closedIdle_.push_back(s);
  }
}

}  // namespace rig
