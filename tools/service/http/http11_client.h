// The service's one HTTP/1.1 client, for http:// and https:// alike, as
// pure code over a Connector (byte_stream.h): the service gives it Winsock
// and Schannel (http_client.h), the native tests a scripted web.
//
// A GET follows redirects (http_hop.h); each hop takes an idle keep-alive
// connection of its scheme, host and port (and proxy) from the pool, or
// opens one: TCP to the server or to the proxy, a CONNECT tunnel through the
// proxy for https://, then TLS with the server's certificate checked before
// any byte of the request goes. The request is HTTP/1.1, its target
// percent-encoded (url_encode.h), the absolute URL and Proxy-Authorization
// for http:// through a proxy. The head is read under its bounds, the body
// by the body reader (body_reader.h) straight from the stream: a cut is a
// cut over TLS as over TCP. An answer that leaves its connection fit for
// another request (HTTP/1.1, no Connection: close, its body framed and read
// whole with nothing after it) puts the connection back in the pool; a
// redirect's or another status's small body is read to its end for that. A
// request on a reused connection that fails before any byte of its answer
// (the server closed the idle connection) is tried once more on a new one
// and is no retry of the download.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/http/byte_stream.h"
#include "service/http/connection_pool.h"
#include "service/http/http_get.h"
#include "service/http/proxy_config.h"
#include "service/http/url_encode.h"

namespace zxservice {

// The receive buffer of a transfer: the plain body is gathered in it and
// handed on a full buffer at a time (1 MiB receives under Wine cost a
// quarter of 256 KiB ones per byte: each is a round trip through the wine
// server).
constexpr size_t kReceiveBuffer = 1024 * 1024;
// The most of a redirect's or another status's body read (and dropped) to
// keep its connection; a longer one closes it.
constexpr uint64_t kMaxDrainedBody = 64 * 1024;
// Winsock's numbers for what the client reports in its results.
constexpr uint32_t kErrorConnectionReset = 10054;  // WSAECONNRESET: closed before the head was whole
constexpr uint32_t kErrorTimedOut = 10060;         // WSAETIMEDOUT: no connection, or no send, in time

struct ClientSettings {
  ProxyConfig proxy;  // the proxies of each scheme and the hosts that go around them; none: direct
  PoolLimits pool;
  std::function<uint64_t()> nowMs;   // a steady clock in milliseconds: the pool's idle time
  std::function<int64_t()> unixNow;  // the system's time in seconds: Retry-After dates
  // A redirect to a host outside ASCII: the platform's NFC and lower case
  // before its ASCII form (url_encode_win32.h); null: none.
  HostMapper mapHost = nullptr;
};

struct ClientCounts {
  uint64_t connections = 0;   // connections opened
  uint64_t reused = 0;        // requests sent on a connection from the pool
  uint64_t retriedOnNew = 0;  // requests tried once more on a new connection
};

class Http11Client {
 public:
  // `connector` must outlive the client.
  Http11Client(Connector& connector, ClientSettings settings);
  ~Http11Client();  // closes the idle connections
  Http11Client(const Http11Client&) = delete;
  Http11Client& operator=(const Http11Client&) = delete;

  HttpResult Get(const std::string& url, const HttpLimits& limits, const HttpStart& start,
                 const HttpSink& sink, HttpCancel* cancel);
  // Get, as the engine and the fetches are given it (the client must outlive them).
  HttpGetter Getter();

  // Closes the idle connections past the pool's idle time-out (all: every one).
  void CloseIdle(bool all);
  size_t idle() const { return pool_.idle(); }
  ClientCounts counts() const;

 private:
  class Exchange;
  using Pooled = std::unique_ptr<Connection>;
  bool TakeIdle(const PoolKey& key, Pooled* out);
  // Back to the pool, or closed when the pool lets it go.
  void PutIdle(const PoolKey& key, Pooled connection);
  std::unique_ptr<uint8_t[]> TakeBuffer();
  void GiveBuffer(std::unique_ptr<uint8_t[]> buffer);
  void Count(uint64_t ClientCounts::*which);
  static void CloseAll(std::vector<Pooled>* connections);

  Connector& connector_;
  const ClientSettings settings_;
  ConnectionPool<Pooled> pool_;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<uint8_t[]>> buffers_;  // idle receive buffers, a few kept
  ClientCounts counts_;
};

}  // namespace zxservice
