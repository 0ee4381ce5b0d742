#include "service/http/http11_client.h"

#include <algorithm>
#include <cstring>

#include "service/http/body_reader.h"
#include "service/http/http_hop.h"

namespace zxservice {
namespace {

// Idle receive buffers kept for the next transfers (each 1 MiB): a buffer
// received into once is resident whole under Wine, so a kept one costs no
// new pages.
constexpr size_t kKeptBuffers = 8;
// The stall time-out of a connection while it is idle (its close_notify
// on the way out).
constexpr uint32_t kIdleStallMs = 1000;

const char* const kUserAgent = "zx_service/1";

// The Host header: the port only when it is not the scheme's own.
std::string HostHeader(const HttpUrl& u) {
  const bool v6 = u.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + u.host + "]" : u.host;
  return u.port == (u.https ? 443 : 80) ? host : host + ":" + std::to_string(u.port);
}

// Statuses whose answer has no body, whatever follows it on the connection.
bool HasNoBody(uint32_t status) {
  return status == 204 || status == 205 || status == 304;
}

}  // namespace

const char* StreamStatusName(StreamStatus status) {
  switch (status) {
    case StreamStatus::Ok:
      return "ok";
    case StreamStatus::End:
      return "end";
    case StreamStatus::Cut:
      return "cut";
    case StreamStatus::Stalled:
      return "stalled";
    case StreamStatus::Cancelled:
      return "cancelled";
    case StreamStatus::Failed:
      return "failed";
  }
  return "unknown";
}

// One hop: its connection (from the pool or new), the request, the head,
// the body into the sink, and the connection back to the pool when the
// answer leaves it fit for another request.
class Http11Client::Exchange {
 public:
  Exchange(Http11Client& client, const HopRequest& asked)
      : client_(client), asked_(asked), buffer_(client.TakeBuffer()) {}
  ~Exchange() {
    Discard();
    client_.GiveBuffer(std::move(buffer_));
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Hop Run() {
    route_ = RouteFor(client_.settings_.proxy, asked_.u);
    key_ = PoolKeyFor(asked_.u, route_);
    HeadReader head;
    for (bool retried = false;;) {
      const bool reused = !retried && client_.TakeIdle(key_, &connection_);
      if (reused) {
        client_.Count(&ClientCounts::reused);
      } else {
        const HttpOutcome opened = Open();
        if (opened != HttpOutcome::Ok) return End(opened);
      }
      connection_->Watch(asked_.limits.stallMs, asked_.cancel);
      RequestFailure failure = RequestFailure::Other;
      head = HeadReader();
      HttpOutcome sent = Send(&failure);
      if (sent == HttpOutcome::Ok) sent = ReadHead(&head, &failure);
      if (sent == HttpOutcome::Ok) break;
      Discard();
      if (!RetryOnNewConnection(reused, seen_, failure, retried)) return End(sent);
      // The server closed the idle connection first: once more, on a new one.
      retried = true;
      client_.Count(&ClientCounts::retriedOnNew);
      hop_ = Hop();
    }
    const ResponseHead& h = head.head();
    HttpBody body;
    const int64_t now = client_.settings_.unixNow ? client_.settings_.unixNow() : 0;
    const HttpOutcome taken = TakeFinalHead(asked_.url, h, asked_.limits, asked_.start, now, &hop_, &body);
    const uint32_t status = hop_.result.status;
    if (hop_.redirect || taken != HttpOutcome::Ok) {
      // Its body (a redirect's, a 404's) is read to its end when short, to keep the connection.
      if (taken != HttpOutcome::SinkFailed && taken != HttpOutcome::RangeMisfit &&
          taken != HttpOutcome::TooLarge) {
        DrainAndKeep(h);
      }
      return hop_.redirect ? hop_ : End(taken);
    }
    if (HasNoBody(status)) {
      ended_.bytesAfter = at_ != got_;
      return Finish(HttpOutcome::Ok, h);
    }
    return h.chunked ? ReadChunkedBody(body, h) : ReadPlainBody(body, h);
  }

 private:
  Hop End(HttpOutcome outcome, uint32_t error = 0) {
    hop_.result.outcome = outcome;
    if (error != 0) hop_.result.error = error;
    Discard();
    return hop_;
  }

  // The body has ended with `outcome`: the connection goes back to the pool
  // when it may serve another request, else it is closed.
  Hop Finish(HttpOutcome outcome, const ResponseHead& h, uint32_t error = 0) {
    hop_.result.outcome = outcome;
    if (error != 0) hop_.result.error = error;
    ended_.httpMinor = h.httpMinor;
    ended_.connectionClose = h.connectionClose;
    if (outcome == HttpOutcome::Ok && Reusable(ended_)) Keep();
    Discard();
    return hop_;
  }

  void Keep() {
    connection_->Watch(kIdleStallMs, nullptr);
    client_.PutIdle(key_, std::move(connection_));
  }

  void Discard() {
    if (connection_ == nullptr) return;
    connection_->Close();
    connection_.reset();
  }

  // A new connection: to the server, or to the proxy (and through its
  // tunnel), then TLS for https://.
  HttpOutcome Open() {
    const std::string& host = route_.direct ? asked_.u.host : route_.proxy.host;
    const uint16_t port = route_.direct ? asked_.u.port : route_.proxy.port;
    uint32_t error = 0;
    const StreamStatus s = client_.connector_.Connect(host, port, asked_.limits.stallMs, asked_.cancel,
                                                      &connection_, &error);
    if (s != StreamStatus::Ok) {
      connection_.reset();
      if (s == StreamStatus::Cancelled) return HttpOutcome::Cancelled;
      hop_.result.error = s == StreamStatus::Stalled ? kErrorTimedOut : error;
      return HttpOutcome::ConnectFailed;
    }
    client_.Count(&ClientCounts::connections);
    connection_->Watch(asked_.limits.stallMs, asked_.cancel);
    if (route_.tunnel) {
      const HttpOutcome tunnel = Tunnel();
      if (tunnel != HttpOutcome::Ok) return tunnel;
    }
    if (!asked_.u.https) return HttpOutcome::Ok;
    switch (connection_->StartTls(asked_.u.host, &error)) {
      case TlsOpen::Ready:
        return HttpOutcome::Ok;
      case TlsOpen::CertificateRefused:
        hop_.result.error = error;
        return HttpOutcome::CertificateRefused;
      case TlsOpen::Stalled:
        return HttpOutcome::Stalled;
      case TlsOpen::Cancelled:
        return HttpOutcome::Cancelled;
      case TlsOpen::ConnectionClosed:
        hop_.result.error = kErrorConnectionReset;
        return HttpOutcome::ConnectFailed;
      case TlsOpen::HandshakeFailed:
        break;
    }
    hop_.result.error = error;
    return HttpOutcome::ConnectFailed;
  }

  // CONNECT through the proxy: Ok once the tunnel stands. A proxy's other
  // answer is the hop's answer (its status: 407 when it wants credentials).
  HttpOutcome Tunnel() {
    const std::string request = ConnectRequest(asked_.u.host, asked_.u.port, route_.proxy);
    ByteStream& stream = connection_->stream();
    if (stream.Send(reinterpret_cast<const uint8_t*>(request.data()), request.size()) != StreamStatus::Ok) {
      hop_.result.error = stream.error();
      return HttpOutcome::ConnectFailed;
    }
    HeadReader reader;
    for (;;) {
      size_t got = 0;
      const StreamStatus s = stream.Receive(buffer_.get(), kReceiveBuffer, &got);
      if (s == StreamStatus::Cancelled) return HttpOutcome::Cancelled;
      if (s == StreamStatus::Stalled) return HttpOutcome::Stalled;
      if (s != StreamStatus::Ok) {
        hop_.result.error = s == StreamStatus::Failed ? stream.error() : kErrorConnectionReset;
        return HttpOutcome::ConnectFailed;
      }
      size_t used = 0;
      switch (ReadConnectAnswer(&reader, buffer_.get(), got, &used)) {
        case ConnectAnswer::NeedMore:
          continue;
        case ConnectAnswer::Established:
          // The server speaks only after the client's first TLS bytes.
          return used == got ? HttpOutcome::Ok : HttpOutcome::BadResponse;
        case ConnectAnswer::AuthRequired:
        case ConnectAnswer::Refused:
          hop_.result.status = static_cast<uint32_t>(reader.head().status);
          return HttpOutcome::Status;
        case ConnectAnswer::Malformed:
          return HttpOutcome::BadResponse;
      }
    }
  }

  std::string RequestText() const {
    const HttpUrl& u = asked_.u;
    const bool forwarded = !route_.direct && !route_.tunnel;
    std::string text = "GET " + PercentEncodeRequestBytes(forwarded ? route_.requestTarget : u.target) +
                       " HTTP/1.1\r\nHost: " + HostHeader(u) + "\r\nUser-Agent: " + kUserAgent +
                       "\r\nAccept: */*\r\n";
    text += RangeHeaders(asked_.limits.range);
    if (forwarded) {
      const std::string credentials = ProxyAuthorization(route_.proxy);
      if (!credentials.empty()) text += "Proxy-Authorization: " + credentials + "\r\n";
    }
    return text + "\r\n";
  }

  HttpOutcome Send(RequestFailure* failure) {
    const std::string request = RequestText();
    ByteStream& stream = connection_->stream();
    const StreamStatus s = stream.Send(reinterpret_cast<const uint8_t*>(request.data()), request.size());
    if (s == StreamStatus::Ok) return HttpOutcome::Ok;
    if (s == StreamStatus::Cancelled) {
      *failure = RequestFailure::Cancelled;
      return HttpOutcome::Cancelled;
    }
    *failure = RequestFailure::SendFailed;
    hop_.result.error = s == StreamStatus::Failed ? stream.error() : kErrorTimedOut;
    return HttpOutcome::ConnectFailed;
  }

  // The final head (after any 1xx ones); what came of the body after it
  // stays in the buffer, [at_, got_).
  HttpOutcome ReadHead(HeadReader* head, RequestFailure* failure) {
    ByteStream& stream = connection_->stream();
    for (;;) {
      if (at_ == got_) {
        size_t n = 0;
        const StreamStatus s = stream.Receive(buffer_.get(), kReceiveBuffer, &n);
        if (s == StreamStatus::Cancelled) {
          *failure = RequestFailure::Cancelled;
          return HttpOutcome::Cancelled;
        }
        if (s == StreamStatus::Stalled) {
          *failure = RequestFailure::Stalled;
          return HttpOutcome::Stalled;
        }
        if (s != StreamStatus::Ok) {
          // Closed, cut or reset before the head was whole.
          *failure = RequestFailure::ClosedEarly;
          hop_.result.error = s == StreamStatus::Failed ? stream.error() : kErrorConnectionReset;
          return HttpOutcome::ConnectFailed;
        }
        seen_ = true;
        at_ = 0;
        got_ = n;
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

  // What a receive that brought no bytes ends the body with; the body's
  // length or last chunk decides whether an end is whole, and over TLS an
  // end without the close_notify is never whole.
  HttpOutcome EndOfStream(StreamStatus s, const BodyReader& reader, uint32_t* error) {
    ended_.transportOpen = false;
    switch (s) {
      case StreamStatus::End:
        return reader.AtEnd();
      case StreamStatus::Cut:
        return HttpOutcome::CutShort;
      case StreamStatus::Stalled:
        return HttpOutcome::Stalled;
      case StreamStatus::Cancelled:
        return HttpOutcome::Cancelled;
      default:
        *error = connection_->stream().error();
        return HttpOutcome::Dropped;
    }
  }

  // A plain body, gathered in the buffer and handed on a full buffer at a
  // time, and with what has come when the transfer ends however it ends
  // (those bytes are kept for a resume): the file sees 1 MiB writes.
  // Nothing past an announced length is read.
  Hop ReadPlainBody(const HttpBody& body, const ResponseHead& h) {
    BodyReader reader(body, BodyCoding::Plain, asked_.limits.maxBytes);
    ended_.framed = h.hasLength;
    uint8_t* const buffer = buffer_.get();
    const size_t leftover = got_ - at_;
    memmove(buffer, buffer + at_, leftover);
    const BodyPiece first = reader.Take(buffer, leftover);
    got_ = first.length;
    at_ = 0;
    ended_.bytesAfter = first.outcome == HttpOutcome::Ok && first.length < leftover;
    hop_.result.received = reader.received();
    if (first.outcome != HttpOutcome::Ok) return End(first.outcome);
    ByteStream& stream = connection_->stream();
    for (;;) {
      if (reader.Whole()) return HandOnAndFinish(HttpOutcome::Ok, h);
      if (got_ == kReceiveBuffer) {
        got_ = 0;
        if (!asked_.sink(buffer, kReceiveBuffer)) return End(HttpOutcome::SinkFailed);
      }
      size_t n = 0;
      const StreamStatus s = stream.Receive(buffer + got_, reader.Room(kReceiveBuffer - got_), &n);
      if (s != StreamStatus::Ok) {
        uint32_t error = 0;
        HttpOutcome end = EndOfStream(s, reader, &error);
        // A body that ends with its connection, over TLS without the close_notify: cut.
        if (s == StreamStatus::Cut && !body.sized) end = HttpOutcome::CutShort;
        return HandOnAndFinish(end, h, error);
      }
      const BodyPiece piece = reader.Take(buffer + got_, n);
      got_ += piece.length;
      hop_.result.received = reader.received();
      if (piece.outcome != HttpOutcome::Ok) return End(piece.outcome);
      if (asked_.limits.received) asked_.limits.received(hop_.result.received);
    }
  }

  // Hands on what is gathered, then finishes with `outcome`.
  Hop HandOnAndFinish(HttpOutcome outcome, const ResponseHead& h, uint32_t error = 0) {
    const size_t have = got_;
    got_ = 0;
    if (have != 0 && !asked_.sink(buffer_.get(), have)) return End(HttpOutcome::SinkFailed);
    return Finish(outcome, h, error);
  }

  // A chunked body: decoded from what each receive brings, and handed on
  // piece by piece.
  Hop ReadChunkedBody(const HttpBody& body, const ResponseHead& h) {
    BodyReader reader(body, BodyCoding::Chunked, asked_.limits.maxBytes);
    ByteStream& stream = connection_->stream();
    for (;;) {
      if (at_ == got_) {
        size_t n = 0;
        const StreamStatus s = stream.Receive(buffer_.get(), kReceiveBuffer, &n);
        if (s != StreamStatus::Ok) {
          uint32_t error = 0;
          const HttpOutcome end = EndOfStream(s, reader, &error);
          return End(end, error);
        }
        at_ = 0;
        got_ = n;
      }
      const BodyPiece piece = reader.Take(buffer_.get() + at_, got_ - at_);
      if (piece.outcome == HttpOutcome::BadResponse) return End(piece.outcome);
      at_ += piece.used;
      hop_.result.received = reader.received();
      if (piece.outcome != HttpOutcome::Ok) return End(piece.outcome);
      if (piece.length != 0 && !asked_.sink(piece.bytes, piece.length)) return End(HttpOutcome::SinkFailed);
      if (piece.whole) {
        ended_.bytesAfter = at_ != got_;
        return Finish(reader.AtEnd(), h);
      }
    }
  }

  // After an answer whose body is not the caller's (a redirect, another
  // status): its body read and dropped when it is framed and short, and the
  // connection kept when it may serve another request.
  void DrainAndKeep(const ResponseHead& h) {
    ended_.httpMinor = h.httpMinor;
    ended_.connectionClose = h.connectionClose;
    if (!HasNoBody(static_cast<uint32_t>(h.status))) {
      if (!h.chunked && (!h.hasLength || h.length > kMaxDrainedBody)) return;
      HttpBody body;
      body.sized = !h.chunked;
      body.length = h.length;
      BodyReader reader(body, h.chunked ? BodyCoding::Chunked : BodyCoding::Plain, UINT64_MAX);
      ByteStream& stream = connection_->stream();
      uint64_t taken = 0;
      while (!reader.Whole()) {
        if (at_ == got_) {
          size_t n = 0;
          const size_t room = h.chunked ? kReceiveBuffer : reader.Room(kReceiveBuffer);
          if (stream.Receive(buffer_.get(), room, &n) != StreamStatus::Ok) return;
          at_ = 0;
          got_ = n;
        }
        const BodyPiece piece = reader.Take(buffer_.get() + at_, got_ - at_);
        if (piece.outcome != HttpOutcome::Ok) return;
        // A plain body ends at its length; a chunked one where its decoder stopped.
        const size_t step = h.chunked ? piece.used : piece.length;
        at_ += step;
        taken += step;
        if (taken > kMaxDrainedBody + 4096) return;  // chunks longer than is worth waiting for
      }
    }
    ended_.bytesAfter = at_ != got_;
    if (Reusable(ended_)) Keep();
  }

  Http11Client& client_;
  const HopRequest& asked_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t at_ = 0, got_ = 0;  // unread bytes of the buffer: [at_, got_)
  ProxyRoute route_;
  PoolKey key_;
  Pooled connection_;
  bool seen_ = false;  // a byte of the answer came
  AnswerEnd ended_;
  Hop hop_;
};

Http11Client::Http11Client(Connector& connector, ClientSettings settings)
    : connector_(connector), settings_(std::move(settings)), pool_(settings_.pool) {}

Http11Client::~Http11Client() {
  CloseIdle(true);
}

HttpResult Http11Client::Get(const std::string& url, const HttpLimits& limits,
                             const HttpStart& start, const HttpSink& sink, HttpCancel* cancel) {
  return FollowRedirects(url, limits, cancel, [&](const std::string& current, const HttpUrl&) {
    // A Location may carry bytes outside ASCII, or a host in Unicode.
    std::string requestUrl;
    IdnaError refused = IdnaError::None;
    HttpUrl u;
    if (!RequestUrl(current, &requestUrl, &refused, settings_.mapHost) || !ParseHttpUrl(requestUrl, &u)) {
      Hop hop;
      hop.result.outcome = HttpOutcome::BadResponse;
      return hop;
    }
    const HopRequest request{current, u, limits, start, sink, cancel};
    return Exchange(*this, request).Run();
  });
}

HttpGetter Http11Client::Getter() {
  return [this](const std::string& url, const HttpLimits& limits, const HttpStart& start,
                const HttpSink& sink, HttpCancel* cancel) {
    return Get(url, limits, start, sink, cancel);
  };
}

void Http11Client::CloseIdle(bool all) {
  std::vector<Pooled> close;
  if (all) {
    pool_.Clear(&close);
  } else {
    pool_.Expire(settings_.nowMs ? settings_.nowMs() : 0, &close);
  }
  CloseAll(&close);
}

ClientCounts Http11Client::counts() const {
  std::lock_guard<std::mutex> hold(lock_);
  return counts_;
}

bool Http11Client::TakeIdle(const PoolKey& key, Pooled* out) {
  std::vector<Pooled> close;
  const bool took = pool_.Take(key, settings_.nowMs ? settings_.nowMs() : 0, out, &close);
  CloseAll(&close);
  return took;
}

void Http11Client::PutIdle(const PoolKey& key, Pooled connection) {
  std::vector<Pooled> close;
  pool_.Put(key, std::move(connection), settings_.nowMs ? settings_.nowMs() : 0, &close);
  CloseAll(&close);
}

void Http11Client::CloseAll(std::vector<Pooled>* connections) {
  for (Pooled& c : *connections) {
    if (c != nullptr) c->Close();
  }
  connections->clear();
}

std::unique_ptr<uint8_t[]> Http11Client::TakeBuffer() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!buffers_.empty()) {
      std::unique_ptr<uint8_t[]> buffer = std::move(buffers_.back());
      buffers_.pop_back();
      return buffer;
    }
  }
  // Not zeroed: only what was received is ever read.
  return std::unique_ptr<uint8_t[]>(new uint8_t[kReceiveBuffer]);
}

void Http11Client::GiveBuffer(std::unique_ptr<uint8_t[]> buffer) {
  std::lock_guard<std::mutex> hold(lock_);
  if (buffers_.size() < kKeptBuffers) buffers_.push_back(std::move(buffer));
}

void Http11Client::Count(uint64_t ClientCounts::*which) {
  std::lock_guard<std::mutex> hold(lock_);
  ++(counts_.*which);
}

}  // namespace zxservice
