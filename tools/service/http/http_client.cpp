// HttpClient: the one HTTP/1.1 client on Winsock connections, TLS through
// Schannel over them, and a timer of the system's queue for the idle ones.
#include "service/http/http_client.h"

#include <windows.h>

#include <cstdio>
#include <mutex>

#include "service/http/cert_check.h"
#include "service/http/tls_channel.h"
#include "service/http/url_encode_win32.h"
#include "win32/file_time.h"
#include "win32/guards.h"
#include "win32/net_guards.h"

namespace zxservice {
namespace {

// How often idle connections past the pool's time-out are closed.
constexpr DWORD kExpireEveryMs = 5000;
// The TLS channel's receive buffer: records of 16 KiB, many a receive.
constexpr size_t kTlsReceiveBuffer = 256 * 1024;

// A TCP connection, and TLS over it once started.
class WinsockConnection : public Connection {
 public:
  WinsockConnection(uint32_t stallMs, HttpCancel* cancel, HCERTSTORE trusted)
      : socket_(stallMs, cancel), trusted_(trusted) {}
  ~WinsockConnection() override { socket_.Close(); }

  StreamStatus Connect(const std::string& host, uint16_t port) { return socket_.Connect(host, port); }

  // Replaces the stall time and cancel flag given at construction, so a connection that outlives
  // one GET can serve the next under that GET's own.
  void Watch(uint32_t stallMs, HttpCancel* cancel) override { socket_.Watch(stallMs, cancel); }
  // The TLS channel takes over as soon as StartTls has made it, even if its Open failed; from then
  // on an error read through the stream is the channel's.
  ByteStream& stream() override {
    if (tls_ != nullptr) return *tls_;
    return socket_;
  }
  TlsOpen StartTls(const std::string& host, uint32_t* error) override {
    tls_.reset(new TlsChannel(&socket_, kTlsReceiveBuffer));
    TlsPeer peer;
    peer.host = host;
    peer.trusted = trusted_;
    const TlsOpen opened = tls_->Open(peer);
    *error = opened == TlsOpen::CertificateRefused ? tls_->certificateError() : tls_->error();
    return opened;
  }
  // TLS goes first, while the socket it runs over is still open.
  void Close() override {
    if (tls_ != nullptr) tls_->Close();
    socket_.Close();
  }

 private:
  // Declared before tls_, hence destroyed after it: the channel was given a pointer to this
  // socket.
  SocketStream socket_;
  std::unique_ptr<TlsChannel> tls_;
  HCERTSTORE trusted_;
};

class WinsockConnector : public Connector {
 public:
  explicit WinsockConnector(HCERTSTORE trusted) : trusted_(trusted) {}
  StreamStatus Connect(const std::string& host, uint16_t port, uint32_t stallMs, HttpCancel* cancel,
                       std::unique_ptr<Connection>* out, uint32_t* error) override {
    // On failure c goes out of scope and closes its socket, so the error is copied out first and
    // *out stays as it was.
    std::unique_ptr<WinsockConnection> c(new WinsockConnection(stallMs, cancel, trusted_));
    const StreamStatus s = c->Connect(host, port);
    if (s != StreamStatus::Ok) {
      *error = c->stream().error();
      return s;
    }
    *out = std::move(c);
    return s;
  }

 private:
  HCERTSTORE trusted_;
};

}  // namespace

// The order of the members matters. They are destroyed last to first: the client before the
// connector it refers to, and the connector before the store whose handle it holds.
struct HttpClient::Parts {
  ScopedCertStore trusted;  // --ca-file's; none: the system's roots only
  std::unique_ptr<WinsockConnector> connector;
  std::mutex starting;
  std::unique_ptr<Http11Client> client;
  HANDLE timer = nullptr;

  // Runs on a thread of the system's pool, possibly while a GET is running, and holds a bare
  // pointer to the client. The destructor must therefore wait for it before the client goes.
  static void CALLBACK Expire(void* parameter, BOOLEAN) {
    static_cast<Http11Client*>(parameter)->CloseIdle(false);
  }
};

HttpClient::HttpClient() : parts_(new Parts) {}

HttpClient::~HttpClient() {
  // The timer goes first, waited for (a callback running ends).
  if (parts_->timer != nullptr) DeleteTimerQueueTimer(nullptr, parts_->timer, INVALID_HANDLE_VALUE);
}

// An empty path succeeds and changes nothing. Start copies the store's handle into the connector,
// which is why a file loaded after it would come too late.
bool HttpClient::TrustCaFile(const std::string& caFile, std::string* why) {
  if (caFile.empty()) return true;
  std::string text;
  {
    const ScopedFile f(fopen(caFile.c_str(), "rb"));
    if (f.get() == nullptr) {
      *why = "cannot read the CA file " + caFile;
      return false;
    }
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), f.get())) > 0;) {
      text.append(buffer, n);
      // Bounds the memory: reading ends once the text is past 16 MiB (16 << 20 = 16777216 bytes),
      // at most one buffer beyond, and what was read by then is parsed.
      if (text.size() > (16u << 20)) break;
    }
  }
  ScopedCertStore store(OpenPemStore(text, "the CA file " + caFile, why));
  if (!store.valid()) return false;
  parts_->trusted = std::move(store);  // kept for the service's life
  return true;
}

void HttpClient::Start(const ProxyConfig& proxies, const PoolLimits& pool) {
  // The first call wins. Get calls Start too, so the lock lets concurrent first GETs make one
  // client and one timer, and proxies passed after a GET are ignored.
  std::lock_guard<std::mutex> hold(parts_->starting);
  if (parts_->client != nullptr) return;
  parts_->connector.reset(new WinsockConnector(parts_->trusted.get()));
  ClientSettings settings;
  settings.proxy = proxies;
  settings.pool = pool;
  // Counts from the system's start, so setting the wall clock does not move it; unixNow is the
  // wall clock, for dates.
  settings.nowMs = [] { return static_cast<uint64_t>(GetTickCount64()); };
  settings.unixNow = [] { return UnixNow(); };
  settings.mapHost = MapHostForIdna;
  parts_->client.reset(new Http11Client(*parts_->connector, settings));
  CreateTimerQueueTimer(&parts_->timer, nullptr, Parts::Expire, parts_->client.get(), kExpireEveryMs,
                        kExpireEveryMs, WT_EXECUTEDEFAULT);
}

HttpResult HttpClient::Get(const std::string& url, const HttpLimits& limits, const HttpStart& start,
                           const HttpSink& sink, HttpCancel* cancel) {
  // Without an earlier Start the client is made here with no proxies; otherwise this costs a lock
  // and a null check.
  Start(ProxyConfig());
  return parts_->client->Get(url, limits, start, sink, cancel);
}

HttpGetter HttpClient::Getter() {
  return [this](const std::string& url, const HttpLimits& limits, const HttpStart& start,
                const HttpSink& sink, HttpCancel* cancel) { return Get(url, limits, start, sink, cancel); };
}

ClientCounts HttpClient::counts() const {
  return parts_->client != nullptr ? parts_->client->counts() : ClientCounts();
}

}  // namespace zxservice
