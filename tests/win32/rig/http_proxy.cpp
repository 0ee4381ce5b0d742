/*
 * Accepts connections on one thread and gives each client a thread of its own, which reads a
 * single request head, refuses, tunnels or forwards it, and closes the connection. The log, the
 * open sockets and the required authorization are shared between these threads and the test, and
 * are reached under lock_. Waits on more than one socket run in short slices that watch stopping_,
 * so destruction can stop the acceptor first and then the clients.
 */
#include "rig/http_proxy.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "rig/http_server.h"

namespace rig {
namespace {

// Checked before each read, so a head can pass it by up to one buffer. A head with no blank line
// by then is neither logged nor answered.
constexpr size_t kMaxHead = 16 * 1024;

// A header's name in lower case: what the proxy does not forward is named in any case.
std::string LowerName(const std::string& line) {
  std::string name = line.substr(0, line.find(':'));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return name;
}

// The head's header lines (after the request line), each "Name: value".
std::vector<std::string> HeaderLines(const std::string& head) {
  // `at` stands on the line end before the next header, which skips the request line. "GET /
  // HTTP/1.1\r\nHost: h\r\nA: b" gives "Host: h" and "A: b".
  std::vector<std::string> lines;
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const size_t next = head.find("\r\n", at + 2);
    lines.push_back(head.substr(at + 2, (next == std::string::npos ? head.size() : next) - at - 2));
    at = next;
  }
  return lines;
}

// The port of "HOST:PORT" ("[V6]:PORT"), or `otherwise`.
uint16_t PortOf(const std::string& authority, uint16_t otherwise) {
  // The last colon counts unless a "]" follows it, because then it belongs to the address:
  // "[::1]:8080" gives 8080, "[::1]" gives `otherwise`.
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos || authority.find(']', colon) != std::string::npos) return otherwise;
  return static_cast<uint16_t>(atoi(authority.c_str() + colon + 1));
}

// The caller owns the socket returned. A failed connect closes it here, so INVALID_SOCKET leaves
// nothing to release.
SOCKET ConnectLoopback(uint16_t port) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (s != INVALID_SOCKET && connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

}  // namespace

// BindLoopback also starts Winsock, which the destructor's WSACleanup balances. The acceptor
// starts last, and only on a socket that listens.
HttpProxy::HttpProxy() {
  listener_ = BindLoopback(&port_);
  if (listener_ != INVALID_SOCKET && listen(listener_, SOMAXCONN) != 0) {
    closesocket(listener_);
    listener_ = INVALID_SOCKET;
  }
  if (listener_ != INVALID_SOCKET) acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The acceptor is joined first, so open_ and threads_ can no longer grow. Shutting the sockets
// down then wakes threads blocked in recv. The lock is released before the joins because Serve
// takes it to finish.
HttpProxy::~HttpProxy() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Shut down, not closed: each Serve thread closes its own socket.
    for (SOCKET s : open_) shutdown(s, SD_BOTH);
  }
  for (std::thread& t : threads_) t.join();
  if (listener_ != INVALID_SOCKET) closesocket(listener_);
  WSACleanup();
}

std::string HttpProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpProxy::RequireAuthorization(const std::string& value) {
  std::lock_guard<std::mutex> hold(lock_);
  required_ = value;
}

std::vector<ProxyRequest> HttpProxy::log() const {
  std::lock_guard<std::mutex> hold(lock_);
  return log_;
}

size_t HttpProxy::connections() const {
  std::lock_guard<std::mutex> hold(lock_);
  return connections_;
}

size_t HttpProxy::Record(const ProxyRequest& request) {
  std::lock_guard<std::mutex> hold(lock_);
  log_.push_back(request);
  return log_.size() - 1;
}

void HttpProxy::AcceptLoop() {
  for (SOCKET client; (client = AcceptNext(listener_, stopping_)) != INVALID_SOCKET;) {
    std::lock_guard<std::mutex> hold(lock_);
    ++connections_;
    open_.push_back(client);
    threads_.emplace_back([this, client] { Serve(client); });
  }
}

// Both ways until either side ends, in slices so that a stopping proxy ends it.
void HttpProxy::Relay(SOCKET a, SOCKET b) {
  // The sets are rebuilt on each pass because select overwrites them. After a slice with no data
  // neither socket is set, and the loop only looks at stopping_ again.
  char buffer[64 * 1024];
  while (!stopping_) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(a, &ready);
    FD_SET(b, &ready);
    timeval slice{0, 50 * 1000};
    const int n = select(0, &ready, nullptr, nullptr, &slice);
    if (n < 0) return;
    for (const SOCKET from : {a, b}) {
      if (!FD_ISSET(from, &ready)) continue;
      const int got = recv(from, buffer, sizeof(buffer), 0);
      if (got <= 0 || !SendAll(from == a ? b : a, buffer, static_cast<size_t>(got))) return;
    }
  }
}

void HttpProxy::Serve(SOCKET client) {
  const DWORD timeoutMs = 10000;
  // A client that connects and sends nothing holds its thread for 10 seconds at most, unless the
  // proxy stops sooner.
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof(timeoutMs));
  std::string head;
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    const int n = recv(client, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  const size_t end = head.find("\r\n\r\n");
  ProxyRequest r;
  const size_t space = head.find(' '), second = space == std::string::npos ? space : head.find(' ', space + 1);
  if (end != std::string::npos && second != std::string::npos) {
    r.method = head.substr(0, space);
    r.target = head.substr(space + 1, second - space - 1);
    r.host = HeaderValue(head.substr(0, end), "Host");
    r.proxyAuthorization = HeaderValue(head.substr(0, end), "Proxy-Authorization");
    std::string required;
    {
      // Copied out so that the sends and the relay run without the lock.
      std::lock_guard<std::mutex> hold(lock_);
      required = required_;
    }
    SOCKET server = INVALID_SOCKET;
    if (!required.empty() && r.proxyAuthorization != required) {
      r.status = 407;
      Record(r);
      const char reply[] =
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"rig\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
      SendAll(client, reply, sizeof(reply) - 1);
    } else if (r.method == "CONNECT") {
      server = ConnectLoopback(PortOf(r.target, 443));
      r.status = server == INVALID_SOCKET ? 502 : 200;
      // Logged before the reply goes out, so a test that has its answer finds the entry.
      Record(r);
      const std::string reply = r.status == 200 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                                : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      if (SendAll(client, reply.data(), reply.size()) && server != INVALID_SOCKET) Relay(client, server);
    } else if (r.target.compare(0, 7, "http://") == 0) {
      const size_t slash = r.target.find('/', 7);
      const std::string authority = r.target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
      server = ConnectLoopback(PortOf(authority, 80));
      Record(r);
      // The piece taken from `second` brings its leading space and the version, so the line
      // becomes "GET /x HTTP/1.1".
      std::string request = r.method + " " + (slash == std::string::npos ? "/" : r.target.substr(slash)) +
                            head.substr(second, head.find("\r\n") - second) + "\r\n";
      for (const std::string& line : HeaderLines(head.substr(0, end))) {
        const std::string name = LowerName(line);
        // These headers concern only the client's link to the proxy. The "Connection: close" added
        // below makes the server's close end the relay.
        if (name == "proxy-authorization" || name == "proxy-connection" || name == "connection") continue;
        request += line + "\r\n";
      }
      request += "Connection: close\r\n\r\n";
      if (server != INVALID_SOCKET && SendAll(server, request.data(), request.size())) Relay(server, client);
    }
    if (server != INVALID_SOCKET) closesocket(server);
  }
  // Leaving open_ and closing happen under one lock, so the destructor never shuts down a handle
  // that is closed and perhaps in use again elsewhere.
  std::lock_guard<std::mutex> hold(lock_);
  open_.erase(std::remove(open_.begin(), open_.end(), client), open_.end());
  shutdown(client, SD_SEND);
  closesocket(client);
}

}  // namespace rig
