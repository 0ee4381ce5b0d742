// http:// over Winsock: the service's own client, which bounds the response
// head, keeps its own stall clock and sees a cancel within a tenth of a second.
#include <algorithm>
#include <cstring>
#include <memory>

#include "service/http/body_reader.h"
#include "service/http/http_hop.h"
#include "win32/file_time.h"
#include "win32/net_guards.h"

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

enum class Wait { Ready, Stalled, Cancelled, Failed };

// Waits for `s` to be readable (or writable), in slices, so that a cancel
// is seen at once and the stall clock is the service's own.
Wait AwaitSocket(SOCKET s, bool write, uint32_t stallMs, HttpCancel* cancel) {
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

// The first address of the URL's host that takes a connection within the
// stall timeout; the error of the last one that did not.
HttpOutcome Connect(const HttpUrl& u, uint32_t stallMs, HttpCancel* cancel, ScopedSocket* sock,
                    uint32_t* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ScopedAddressList found;
  const std::string port = std::to_string(u.port);
  if (getaddrinfo(u.host.c_str(), port.c_str(), &hints, found.Receive()) != 0 || !found.valid()) {
    *error = static_cast<uint32_t>(WSAGetLastError());
    return HttpOutcome::ConnectFailed;
  }
  for (addrinfo* a = found.get(); a != nullptr; a = a->ai_next) {
    ScopedSocket s(socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (!s.valid()) continue;
    u_long nonBlocking = 1;
    ioctlsocket(s.get(), FIONBIO, &nonBlocking);
    if (connect(s.get(), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
      *error = static_cast<uint32_t>(WSAGetLastError());
      continue;
    }
    const Wait w = AwaitSocket(s.get(), true, stallMs, cancel);
    int soError = 0;
    int size = sizeof(soError);
    getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &size);
    if (w == Wait::Cancelled) return HttpOutcome::Cancelled;
    if (w != Wait::Ready || soError != 0) {
      *error = soError != 0 ? static_cast<uint32_t>(soError) : WSAETIMEDOUT;
      continue;
    }
    *sock = std::move(s);
    return HttpOutcome::Ok;
  }
  return HttpOutcome::ConnectFailed;
}

// What a receive brought.
struct Received {
  enum class Kind {
    Bytes,      // `length` bytes (at least 1)
    End,        // the server closed its end
    Failed,     // `error` says why
    WaitEnded,  // nothing came: `waited` says Cancelled or Stalled
  };
  Kind kind = Kind::Bytes;
  size_t length = 0;
  uint32_t error = 0;
  HttpOutcome waited = HttpOutcome::Ok;
};

// How the stream stood after the bytes that came without waiting were gathered.
enum class StreamEnd { Open, Closed, Failed };

// One http:// hop: the connection, the buffer its answer comes into, and the
// hop's result so far.
class SocketHopRun {
 public:
  explicit SocketHopRun(const HopRequest& request)
      : asked_(request) {}

  Hop Run() {
    if (!InitWinsock()) return End(HttpOutcome::ConnectFailed, static_cast<uint32_t>(WSAGetLastError()));
    uint32_t connectError = 0;
    const HttpOutcome connected = Connect(asked_.u, asked_.limits.stallMs, asked_.cancel, &socket_, &connectError);
    if (connected != HttpOutcome::Ok) return End(connected, connectError);
    uint32_t sendError = 0;
    const HttpOutcome sent = SendRequest(&sendError);
    if (sent != HttpOutcome::Ok) return End(sent, sendError);
    buffer_.reset(new uint8_t[kReceive]);
    HeadReader head;
    uint32_t headError = 0;
    const HttpOutcome headRead = ReadHead(&head, &headError);
    if (headRead != HttpOutcome::Ok) return End(headRead, headError);
    HttpBody body;
    const HttpOutcome taken =
        TakeFinalHead(asked_.url, head.head(), asked_.limits, asked_.start, UnixNow(), &hop_, &body);
    if (taken == HttpOutcome::SinkFailed) hop_.result.error = GetLastError();
    if (hop_.redirect) return hop_;
    if (taken != HttpOutcome::Ok) return End(taken);
    // 204 and 205 carry no body, whatever follows them on the connection.
    const uint32_t status = hop_.result.status;
    if (status == 204 || status == 205) return End(HttpOutcome::Ok);
    return head.head().chunked ? ReadChunkedBody(body) : ReadPlainBody(body);
  }

 private:
  Hop End(HttpOutcome outcome, uint32_t error = 0) {
    hop_.result.outcome = outcome;
    if (error != 0) hop_.result.error = error;
    return hop_;
  }

  // Receives what has come. The receive is tried before any wait: while the
  // body streams, bytes are there already, and under Wine each select() is
  // one more round trip through the wine server.
  Received Receive(uint8_t* into, size_t room) {
    Received r;
    for (;;) {
      if (asked_.cancel != nullptr && *asked_.cancel) {
        r.kind = Received::Kind::WaitEnded;
        r.waited = HttpOutcome::Cancelled;
        return r;
      }
      const int n = recv(socket_.get(), reinterpret_cast<char*>(into), static_cast<int>(room), 0);
      if (n > 0) {
        r.length = static_cast<size_t>(n);
        return r;
      }
      if (n == 0) {
        r.kind = Received::Kind::End;
        return r;
      }
      if (WSAGetLastError() != WSAEWOULDBLOCK) break;
      const Wait w = AwaitSocket(socket_.get(), false, asked_.limits.stallMs, asked_.cancel);
      if (w == Wait::Cancelled || w == Wait::Stalled) {
        r.kind = Received::Kind::WaitEnded;
        r.waited = w == Wait::Cancelled ? HttpOutcome::Cancelled : HttpOutcome::Stalled;
        return r;
      }
      if (w == Wait::Failed) break;
    }
    r.kind = Received::Kind::Failed;
    r.error = static_cast<uint32_t>(WSAGetLastError());
    return r;
  }

  // Sent at once: a fresh connection takes a request this small whole; the
  // socket is waited for only when it would block.
  HttpOutcome SendRequest(uint32_t* error) {
    const bool v6 = asked_.u.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + asked_.u.host + "]" : asked_.u.host;
    if (asked_.u.port != 80) host += ":" + std::to_string(asked_.u.port);
    std::string request = "GET " + RequestTarget(asked_.u.target) + " HTTP/1.1\r\nHost: " + host +
                          "\r\nUser-Agent: zx_service/1\r\nAccept: */*\r\n";
    request += RangeHeaders(asked_.limits.range);
    request += "Connection: close\r\n\r\n";
    for (size_t sent = 0; sent < request.size();) {
      const int n =
          send(socket_.get(), request.data() + sent, static_cast<int>(request.size() - sent), 0);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
        *error = static_cast<uint32_t>(WSAGetLastError());
        return HttpOutcome::ConnectFailed;
      }
      const Wait w = AwaitSocket(socket_.get(), true, asked_.limits.stallMs, asked_.cancel);
      if (w == Wait::Cancelled) return HttpOutcome::Cancelled;
      if (w != Wait::Ready) {
        *error = WSAETIMEDOUT;
        return HttpOutcome::ConnectFailed;
      }
    }
    return HttpOutcome::Ok;
  }

  // The final head (after any 1xx ones); what came of the body after it
  // stays in the buffer, [at_, got_).
  HttpOutcome ReadHead(HeadReader* head, uint32_t* error) {
    for (;;) {
      if (at_ == got_) {
        const Received n = Receive(buffer_.get(), kReceive);
        if (n.kind == Received::Kind::WaitEnded) return n.waited;
        if (n.kind == Received::Kind::Failed) {
          *error = n.error;
          return HttpOutcome::ConnectFailed;
        }
        if (n.kind == Received::Kind::End) {
          // The server closed before its head was whole.
          *error = WSAECONNRESET;
          return HttpOutcome::ConnectFailed;
        }
        at_ = 0;
        got_ = n.length;
      }
      size_t used = 0;
      const HeadState state = head->Feed(buffer_.get() + at_, got_ - at_, &used);
      at_ += used;
      if (state == HeadState::NeedMore) continue;
      if (state != HeadState::Done) return HttpOutcome::BadResponse;
      if (head->head().status >= 200) return HttpOutcome::Ok;
      *head = HeadReader();  // 1xx: the real head follows
    }
  }

  // The body is gathered in the buffer and handed on a full buffer at a
  // time, and with what has come when the transfer ends however it ends
  // (those bytes are kept for a resume): the file sees 1 MiB writes and
  // needs no buffer of its own. Nothing past an announced length is read.
  Hop ReadPlainBody(const HttpBody& body) {
    BodyReader reader(body, BodyCoding::Plain, asked_.limits.maxBytes);
    uint8_t* const buffer = buffer_.get();
    got_ -= at_;
    memmove(buffer, buffer + at_, got_);
    const BodyPiece first = reader.Take(buffer, got_);
    got_ = first.length;
    hop_.result.received = reader.received();
    if (first.outcome != HttpOutcome::Ok) return End(first.outcome);
    for (;;) {
      if (reader.Whole()) return HandOnAndEnd(HttpOutcome::Ok);
      if (got_ == kReceive) {
        got_ = 0;
        if (!asked_.sink(buffer, kReceive)) return End(HttpOutcome::SinkFailed, GetLastError());
      }
      const Received n = Receive(buffer + got_, reader.Room(kReceive - got_));
      if (n.kind == Received::Kind::WaitEnded) return HandOnAndEnd(n.waited);
      if (n.kind == Received::Kind::Failed) return HandOnAndEnd(HttpOutcome::Dropped, n.error);
      // The end of the stream: whole only when nothing more was announced.
      if (n.kind == Received::Kind::End) return HandOnAndEnd(reader.AtEnd());
      const BodyPiece piece = reader.Take(buffer + got_, n.length);
      got_ += piece.length;
      hop_.result.received = reader.received();
      if (piece.outcome != HttpOutcome::Ok) return End(piece.outcome);
    }
  }

  // Hands on what is gathered, then ends with `outcome`.
  Hop HandOnAndEnd(HttpOutcome outcome, uint32_t error = 0) {
    const size_t have = got_;
    got_ = 0;
    if (have != 0 && !asked_.sink(buffer_.get(), have)) return End(HttpOutcome::SinkFailed, GetLastError());
    return End(outcome, error);
  }

  // A chunked body: decoded from what each receive brings (and whatever
  // else has come without waiting), and handed on piece by piece.
  Hop ReadChunkedBody(const HttpBody& body) {
    BodyReader reader(body, BodyCoding::Chunked, asked_.limits.maxBytes);
    // How the stream ended while the buffer was being filled: acted on once
    // the bytes before it have gone to the sink.
    StreamEnd ended = StreamEnd::Open;
    uint32_t endError = 0;
    for (;;) {
      if (at_ == got_) {
        if (ended == StreamEnd::Failed) return End(HttpOutcome::Dropped, endError);
        // The end of the stream before the last chunk.
        if (ended == StreamEnd::Closed) return End(reader.AtEnd());
        const Received n = Receive(buffer_.get(), kReceive);
        if (n.kind == Received::Kind::WaitEnded) return End(n.waited);
        if (n.kind == Received::Kind::Failed) return End(HttpOutcome::Dropped, n.error);
        if (n.kind == Received::Kind::End) return End(reader.AtEnd());
        at_ = 0;
        got_ = n.length;
        ended = GatherWhatHasCome(&endError);
      }
      const BodyPiece piece = reader.Take(buffer_.get() + at_, got_ - at_);
      if (piece.outcome == HttpOutcome::BadResponse) return End(piece.outcome);
      at_ += piece.used;
      if (asked_.cancel != nullptr && *asked_.cancel) return End(HttpOutcome::Cancelled);
      hop_.result.received = reader.received();
      if (piece.outcome != HttpOutcome::Ok) return End(piece.outcome);
      if (piece.length != 0 && !asked_.sink(piece.bytes, piece.length))
        return End(HttpOutcome::SinkFailed, GetLastError());
      if (piece.whole) return End(reader.AtEnd());
    }
  }

  // Fills the rest of the buffer with what has come, without waiting; how
  // the stream stands then.
  StreamEnd GatherWhatHasCome(uint32_t* error) {
    while (got_ < kReceive) {
      const int more = recv(socket_.get(), reinterpret_cast<char*>(buffer_.get() + got_),
                            static_cast<int>(kReceive - got_), 0);
      if (more > 0) {
        got_ += static_cast<size_t>(more);
        continue;
      }
      if (more < 0 && WSAGetLastError() == WSAEWOULDBLOCK) break;
      if (more == 0) return StreamEnd::Closed;
      *error = static_cast<uint32_t>(WSAGetLastError());
      return StreamEnd::Failed;
    }
    return StreamEnd::Open;
  }

  const HopRequest& asked_;  // what the hop is asked
  ScopedSocket socket_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t at_ = 0, got_ = 0;  // unread bytes of the buffer: [at_, got_)
  Hop hop_;
};

}  // namespace

Hop SocketHop(const HopRequest& request) {
  return SocketHopRun(request).Run();
}

}  // namespace zxservice
