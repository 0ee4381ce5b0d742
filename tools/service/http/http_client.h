// HTTP GET as the service does it, for the file fetches of functions 2 and
// 3 and for downloads: the one HTTP/1.1 client (http11_client.h) for
// http:// and https:// alike, on Winsock and, for TLS, the platform's
// Schannel (tls_channel.h), the server's certificate checked by the
// service's own rules (cert_check.h) with the system's roots and --ca-file's.
// Idle keep-alive connections are closed by a timer once past the pool's
// idle time-out.
#pragma once

#include <memory>
#include <string>

#include "service/http/http11_client.h"
#include "service/http/http_get.h"
#include "service/http/proxy_config.h"

namespace zxservice {

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // --ca-file: PEM certificates https:// trusts as roots besides the
  // system's store. False, with the reason in *why, when the file cannot be
  // read, a block is malformed or it holds no certificate. Before Start.
  bool TrustCaFile(const std::string& caFile, std::string* why);
  // The client with these proxies (none: direct) and the timer that closes
  // idle connections; once, before the first GET.
  void Start(const ProxyConfig& proxies, const PoolLimits& pool = PoolLimits());

  HttpResult Get(const std::string& url, const HttpLimits& limits, const HttpStart& start,
                 const HttpSink& sink, HttpCancel* cancel);
  // Get, as the engine and the fetches are given it (the client must
  // outlive them).
  HttpGetter Getter();
  ClientCounts counts() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace zxservice
