// A loopback HTTP proxy for the tests: Winsock, 127.0.0.1, an ephemeral
// port. It forwards http:// requests (the absolute URL of the request line,
// sent on as an origin-form request with "Connection: close", the answer
// relayed until the server closes) and opens CONNECT tunnels (relayed both
// ways until either side closes). Whatever host a request names, it
// connects to 127.0.0.1 and the request's port: only loopback is ever
// reached, and a test can use any host name (an international one too).
// With RequireAuthorization, a request without that Proxy-Authorization is
// answered 407. It logs every request as it came.
//
//   rig::HttpProxy proxy;
//   proxy.RequireAuthorization("Basic dXNlcjpzZWNyZXQ=");  // user:secret
//   ... "--proxy", proxy.Url() ...
//   ... proxy.log() ...
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rig {

struct ProxyRequest {
  std::string method, target;      // "GET" "http://h:80/x", "CONNECT" "h:443"
  std::string host;                // the Host header
  std::string proxyAuthorization;  // as sent, empty when none
  int status = 0;                  // the proxy's own answer (200 for a tunnel, 407), 0 when it forwarded
};

class HttpProxy {
 public:
  HttpProxy();  // ok() tells
  ~HttpProxy();  // closes every connection and waits for its threads
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  bool ok() const { return listener_ != INVALID_SOCKET; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string Url() const;
  // From now on every request must carry this Proxy-Authorization.
  void RequireAuthorization(const std::string& value);
  std::vector<ProxyRequest> log() const;
  size_t connections() const;

 private:
  void AcceptLoop();
  void Serve(SOCKET client);
  size_t Record(const ProxyRequest& request);
  void Relay(SOCKET a, SOCKET b);

  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::string required_;
  std::vector<ProxyRequest> log_;
  size_t connections_ = 0;
  std::vector<SOCKET> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace rig
