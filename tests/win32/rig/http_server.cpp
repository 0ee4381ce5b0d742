#include "rig/http_server.h"

#include <ws2tcpip.h>

#include <algorithm>

namespace rig {
namespace {

constexpr size_t kMaxRequestHead = 16 * 1024;

bool SendAll(SOCKET s, const char* bytes, size_t length) {
  while (length != 0) {
    const int n = send(s, bytes, static_cast<int>(std::min<size_t>(length, 64 * 1024)), 0);
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

std::string Head(int status, const char* reason, uint64_t length, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/octet-stream\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// True when the peer has closed `s` (its end of stream is queued), without taking anything.
bool PeerClosed(SOCKET s) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(s, &ready);
  timeval now{0, 0};
  if (select(0, &ready, nullptr, nullptr, &now) != 1) return false;
  char byte;
  return recv(s, &byte, 1, MSG_PEEK) <= 0;
}

}  // namespace

HttpServer::HttpServer() {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
  listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener_ == INVALID_SOCKET) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int size = sizeof(address);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener_, SOMAXCONN) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    closesocket(listener_);
    listener_ = INVALID_SOCKET;
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    // Ends the transfers still running (a slow body the test gave up on).
    std::lock_guard<std::mutex> hold(lock_);
    for (SOCKET s : open_) shutdown(s, SD_BOTH);
  }
  for (std::thread& t : threads_) t.join();
  if (listener_ != INVALID_SOCKET) closesocket(listener_);
  WSACleanup();
}

std::string HttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::Serve(const std::string& path, std::string body, HttpMode mode,
                       uint64_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  files_[path] = File{std::move(body), mode, count};
}

size_t HttpServer::peakAnswering() const {
  std::lock_guard<std::mutex> hold(lock_);
  return peakAnswering_;
}

size_t HttpServer::closedByClient() const {
  std::lock_guard<std::mutex> hold(lock_);
  return closedByClient_;
}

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
  return requests_;
}

void HttpServer::AcceptLoop() {
  while (!stopping_) {
    // In slices, so that the destructor never waits on a blocked accept.
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener_, &ready);
    timeval slice{0, 50 * 1000};
    if (select(0, &ready, nullptr, nullptr, &slice) != 1) continue;
    const SOCKET client = accept(listener_, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    std::lock_guard<std::mutex> hold(lock_);
    open_.push_back(client);
    threads_.emplace_back([this, client] { Answer(client); });
  }
}

void HttpServer::Answer(SOCKET client) {
  const DWORD timeoutMs = 10000;
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
             sizeof(timeoutMs));
  std::string head;
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
    const int n = recv(client, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  // "GET /path HTTP/1.1"
  const size_t start = head.find(' ');
  const size_t end = start == std::string::npos ? std::string::npos : head.find(' ', start + 1);
  const std::string path =
      end == std::string::npos ? std::string() : head.substr(start + 1, end - start - 1);
  File file{"not found", HttpMode::NotFound, 0};
  {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.push_back(path);
    auto it = files_.find(path);
    if (it != files_.end()) file = it->second;
    size_t open = 1;
    for (SOCKET h : held_) open += PeerClosed(h) ? 0 : 1;
    peakAnswering_ = std::max(peakAnswering_, open);
  }
  switch (file.mode) {
    case HttpMode::Normal: {
      const std::string reply = Head(200, "OK", file.body.size()) + file.body;
      SendAll(client, reply.data(), reply.size());
      break;
    }
    case HttpMode::NotFound: {
      const std::string reply = Head(404, "Not Found", file.body.size()) + file.body;
      SendAll(client, reply.data(), reply.size());
      break;
    }
    case HttpMode::DropMidBody: {
      const std::string reply =
          Head(200, "OK", file.body.size()) + file.body.substr(0, file.body.size() / 2);
      SendAll(client, reply.data(), reply.size());
      break;
    }
    case HttpMode::Announce: {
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
      const std::string reply = Head(302, "Found", 0, "Location: " + file.body + "\r\n");
      SendAll(client, reply.data(), reply.size());
      break;
    }
    case HttpMode::Slow: {
      const std::string h = Head(200, "OK", file.body.size());
      if (!SendAll(client, h.data(), h.size())) break;
      for (size_t i = 0; i < file.body.size() && !stopping_; ++i) {
        if (!SendAll(client, &file.body[i], 1)) break;
        Sleep(20);
      }
      break;
    }
  }
  shutdown(client, SD_SEND);
  {
    std::lock_guard<std::mutex> hold(lock_);
    open_.erase(std::remove(open_.begin(), open_.end(), client), open_.end());
  }
  closesocket(client);
}

}  // namespace rig
