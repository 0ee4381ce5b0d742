// http:// over Winsock: the service's own client, which bounds the response
// head, keeps its own stall clock and sees a cancel within a tenth of a second.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "service/http/http_hop.h"

namespace zxservice {
namespace {

// The most one receive takes, and the most the body is handed on in: each
// recv() under Wine is a round trip through the wine server, so a 256 MiB
// body costs 256 of them instead of 4,096 with 64 KiB (about 3x faster over
// loopback). The kernel's own receive buffer is left to its autotuning
// (setting SO_RCVBUF would switch that off). The buffer is not zeroed first:
// under Wine a receive makes its whole buffer resident anyway, and zeroing
// 1 MiB costs half a millisecond of every download.
constexpr size_t kReceive = 1024 * 1024;

struct Socket {
  SOCKET s = INVALID_SOCKET;
  ~Socket() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

enum class Wait { Ready, Stalled, Cancelled, Failed };

// Waits for `s` to be readable (or writable), in slices, so that a cancel
// is seen at once and the stall clock is the service's own.
Wait AwaitSocket(SOCKET s, bool write, DWORD stallMs, HttpCancel* cancel) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (cancel != nullptr && *cancel) return Wait::Cancelled;
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval slice{0, static_cast<long>(kSliceMs * 1000)};
    const int n = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &slice);
    if (n == SOCKET_ERROR) return Wait::Failed;
    if (n > 0) return FD_ISSET(s, &failed) ? Wait::Failed : Wait::Ready;
    if (GetTickCount() - start >= stallMs) return Wait::Stalled;
  }
}

bool InitWinsock() {
  static const bool ok = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  return ok;
}

// Spaces and bytes beyond ASCII in the path go percent-encoded, as WinHTTP sends them.
std::string RequestTarget(const std::string& target) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : target) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b == ' ' || b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

HttpOutcome Connect(const HttpUrl& u, DWORD stallMs, HttpCancel* cancel, Socket* sock,
                    DWORD* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(u.port);
  if (getaddrinfo(u.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    *error = static_cast<DWORD>(WSAGetLastError());
    return HttpOutcome::ConnectFailed;
  }
  HttpOutcome outcome = HttpOutcome::ConnectFailed;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Socket s;
    s.s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s.s == INVALID_SOCKET) continue;
    u_long nonBlocking = 1;
    ioctlsocket(s.s, FIONBIO, &nonBlocking);
    if (connect(s.s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
      *error = static_cast<DWORD>(WSAGetLastError());
      continue;
    }
    const Wait w = AwaitSocket(s.s, true, stallMs, cancel);
    int soError = 0;
    int size = sizeof(soError);
    getsockopt(s.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &size);
    if (w == Wait::Cancelled) {
      outcome = HttpOutcome::Cancelled;
      break;
    }
    if (w != Wait::Ready || soError != 0) {
      *error = soError != 0 ? static_cast<DWORD>(soError) : WSAETIMEDOUT;
      continue;
    }
    sock->s = s.s;
    s.s = INVALID_SOCKET;
    outcome = HttpOutcome::Ok;
    break;
  }
  freeaddrinfo(found);
  return outcome;
}

// Receives what has come; 0 at the end of the stream, -1 on failure, or -2
// with the outcome of the wait. The receive is tried before any wait: while
// the body streams, bytes are there already, and under Wine each select()
// is one more round trip through the wine server.
int Receive(SOCKET s, uint8_t* into, size_t room, DWORD stallMs, HttpCancel* cancel,
            HttpOutcome* waitOutcome) {
  for (;;) {
    if (cancel != nullptr && *cancel) {
      *waitOutcome = HttpOutcome::Cancelled;
      return -2;
    }
    const int n = recv(s, reinterpret_cast<char*>(into), static_cast<int>(room), 0);
    if (n >= 0) return n;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
    const Wait w = AwaitSocket(s, false, stallMs, cancel);
    if (w == Wait::Cancelled || w == Wait::Stalled) {
      *waitOutcome = w == Wait::Cancelled ? HttpOutcome::Cancelled : HttpOutcome::Stalled;
      return -2;
    }
    if (w == Wait::Failed) return -1;
  }
}

}  // namespace

Hop SocketHop(const std::string& url, const HttpUrl& u, const HttpLimits& limits, const HttpStart& start,
              const HttpSink& sink, HttpCancel* cancel) {
  Hop hop;
  HttpResult& r = hop.result;
  auto done = [&](HttpOutcome outcome, DWORD error = 0) {
    r.outcome = outcome;
    if (error != 0) r.error = error;
    return hop;
  };
  if (!InitWinsock()) return done(HttpOutcome::ConnectFailed, static_cast<DWORD>(WSAGetLastError()));
  Socket s;
  DWORD error = 0;
  const HttpOutcome connected = Connect(u, limits.stallMs, cancel, &s, &error);
  if (connected != HttpOutcome::Ok) return done(connected, error);
  const bool v6 = u.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + u.host + "]" : u.host;
  if (u.port != 80) host += ":" + std::to_string(u.port);
  std::string request = "GET " + RequestTarget(u.target) + " HTTP/1.1\r\nHost: " + host +
                        "\r\nUser-Agent: zx_service/1\r\nAccept: */*\r\n";
  request += RangeHeaders(limits.range);
  request += "Connection: close\r\n\r\n";
  // Sent at once: a fresh connection takes a request this small whole; the
  // socket is waited for only when it would block.
  for (size_t sent = 0; sent < request.size();) {
    const int n = send(s.s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK)
      return done(HttpOutcome::ConnectFailed, static_cast<DWORD>(WSAGetLastError()));
    const Wait w = AwaitSocket(s.s, true, limits.stallMs, cancel);
    if (w == Wait::Cancelled) return done(HttpOutcome::Cancelled);
    if (w != Wait::Ready) return done(HttpOutcome::ConnectFailed, WSAETIMEDOUT);
  }

  const std::unique_ptr<uint8_t[]> owned(new uint8_t[kReceive]);
  uint8_t* const buffer = owned.get();
  HeadReader head;
  size_t at = 0, got = 0;  // unread bytes of the buffer: [at, got)
  HttpOutcome waited = HttpOutcome::Ok;
  for (;;) {
    if (at == got) {
      const int n = Receive(s.s, buffer, kReceive, limits.stallMs, cancel, &waited);
      if (n == -2) return done(waited);
      if (n < 0) return done(HttpOutcome::ConnectFailed, static_cast<DWORD>(WSAGetLastError()));
      // The server closed before its head was whole.
      if (n == 0) return done(HttpOutcome::ConnectFailed, WSAECONNRESET);
      at = 0;
      got = static_cast<size_t>(n);
    }
    size_t used = 0;
    const HeadState state = head.Feed(buffer + at, got - at, &used);
    at += used;
    if (state == HeadState::NeedMore) continue;
    if (state != HeadState::Done) return done(HttpOutcome::BadResponse);
    if (head.head().status >= 200) break;
    head = HeadReader();  // 1xx: the real head follows
  }
  const ResponseHead& h = head.head();
  HttpBody body;
  const HttpOutcome taken = TakeFinalHead(url, h, limits, start, &hop, &body);
  if (hop.redirect) return hop;
  if (taken != HttpOutcome::Ok) return done(taken);
  // 204 and 205 carry no body, whatever follows them on the connection.
  if (r.status == 204 || r.status == 205) return done(HttpOutcome::Ok);
  const bool sized = body.sized;
  const uint64_t expected = body.length;

  if (!h.chunked) {
    // The body is gathered in the buffer and handed on a full buffer at a
    // time, and with what has come when the transfer ends however it ends
    // (those bytes are kept for a resume): the file sees 1 MiB writes and
    // needs no buffer of its own. Nothing past an announced length is read.
    got -= at;
    memmove(buffer, buffer + at, got);
    if (sized && got > expected) got = static_cast<size_t>(expected);
    r.received = got;
    if (body.offset + r.received > limits.maxBytes) return done(HttpOutcome::TooLarge);
    // Hands on what is gathered, then ends with `outcome`.
    auto finish = [&](HttpOutcome outcome, DWORD error = 0) {
      const size_t have = got;
      got = 0;
      if (have != 0 && !sink(buffer, have)) return done(HttpOutcome::SinkFailed, GetLastError());
      return done(outcome, error);
    };
    for (;;) {
      if (sized && r.received == expected) return finish(HttpOutcome::Ok);
      if (got == kReceive) {
        got = 0;
        if (!sink(buffer, kReceive)) return done(HttpOutcome::SinkFailed, GetLastError());
      }
      size_t room = kReceive - got;
      if (sized) room = static_cast<size_t>(std::min<uint64_t>(room, expected - r.received));
      const int n = Receive(s.s, buffer + got, room, limits.stallMs, cancel, &waited);
      if (n == -2) return finish(waited);
      if (n < 0) return finish(HttpOutcome::Dropped, static_cast<DWORD>(WSAGetLastError()));
      // The end of the stream: whole only when nothing more was announced.
      if (n == 0) return finish(sized ? HttpOutcome::CutShort : HttpOutcome::Ok);
      got += static_cast<size_t>(n);
      r.received += static_cast<size_t>(n);
      if (body.offset + r.received > limits.maxBytes) return done(HttpOutcome::TooLarge);
    }
  }

  // A chunked body: decoded from what each receive brings (and whatever
  // else has come without waiting), and handed on piece by piece.
  ChunkDecoder chunks;
  std::string decoded;
  // How the stream ended while the buffer was being filled: handed on once
  // the bytes before it have gone to the sink.
  int ended = 1;  // 1: not yet; 0: the end of the stream; -1: a failure
  DWORD endError = 0;
  for (;;) {
    if (at == got) {
      int n = ended;
      if (n == 1) {
        n = Receive(s.s, buffer, kReceive, limits.stallMs, cancel, &waited);
        if (n == -2) return done(waited);
        if (n < 0) endError = static_cast<DWORD>(WSAGetLastError());
      }
      if (n < 0) return done(HttpOutcome::Dropped, endError);
      // The end of the stream before the last chunk.
      if (n == 0) return done(HttpOutcome::CutShort);
      at = 0;
      got = static_cast<size_t>(n);
      while (got < kReceive) {
        const int more = recv(s.s, reinterpret_cast<char*>(buffer + got),
                              static_cast<int>(kReceive - got), 0);
        if (more > 0) {
          got += static_cast<size_t>(more);
          continue;
        }
        if (more < 0 && WSAGetLastError() == WSAEWOULDBLOCK) break;
        ended = more == 0 ? 0 : -1;
        endError = more == 0 ? 0 : static_cast<DWORD>(WSAGetLastError());
        break;
      }
    }
    decoded.clear();
    size_t used = 0;
    const ChunkState c = chunks.Feed(buffer + at, got - at, &decoded, &used);
    if (c == ChunkState::Malformed) return done(HttpOutcome::BadResponse);
    at += used;
    const size_t length = decoded.size();
    if (cancel != nullptr && *cancel) return done(HttpOutcome::Cancelled);
    // A chunked 206 that carries more than its span does not answer the range.
    if (sized && length > expected - r.received) return done(HttpOutcome::RangeMisfit);
    r.received += length;
    if (body.offset + r.received > limits.maxBytes) return done(HttpOutcome::TooLarge);
    if (length != 0 && !sink(reinterpret_cast<const uint8_t*>(decoded.data()), length))
      return done(HttpOutcome::SinkFailed, GetLastError());
    if (c == ChunkState::Done) {
      if (sized && r.received < expected) return done(HttpOutcome::CutShort);
      break;
    }
  }
  return done(HttpOutcome::Ok);
}

}  // namespace zxservice
