// A loopback HTTP server for the tests: Winsock, 127.0.0.1, an ephemeral
// port, one per test. It serves files from a map, each in a mode of its own,
// and records every path asked for.
//
//   rig::HttpServer http;
//   http.Serve("/files/a.txt", "bytes");
//   http.Serve("/files/slow.bin", std::string(4000, 's'), rig::HttpMode::Slow);
//   ... http.Url("/files/") ...
//
// Every answer carries Content-Length and closes the connection afterwards.
// A path not in the map is answered 404. The hostile modes hold their
// connection until the client closes it or the server stops.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rig {

enum class HttpMode {
  Normal,       // 200, the whole body
  Slow,         // 200, the body trickles (one byte every 20 ms) until done or the server stops
  NotFound,     // 404 with a short body
  DropMidBody,  // 200 announcing the whole body, half of it sent, then the connection closed
  Announce,     // 200 announcing `count` bytes, the body sent, then nothing more (held)
  NeverAnswer,  // the request is read, nothing is sent (held)
  ManyHeaders,  // 200 with `count` extra header lines before the body
  Redirect,     // 302 to the URL that the body holds
};

class HttpServer {
 public:
  HttpServer();   // listening on return; ok() tells
  ~HttpServer();  // closes every connection and waits for its threads
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool ok() const { return listener_ != INVALID_SOCKET; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string Url(const std::string& path) const;

  // `count`: the announced length (Announce) or the header lines (ManyHeaders).
  void Serve(const std::string& path, std::string body, HttpMode mode = HttpMode::Normal,
             uint64_t count = 0);
  // The paths asked for, in the order the requests arrived.
  std::vector<std::string> requests() const;
  // The most requests open at one time: when a request is read, it and the
  // held connections that the client has not closed (a close that came
  // before the request counts, however late the holding thread sees it).
  size_t peakAnswering() const;
  // Held connections that ended because the client closed them.
  size_t closedByClient() const;

 private:
  struct File {
    std::string body;
    HttpMode mode;
    uint64_t count;
  };
  void Hold(SOCKET client);
  void AcceptLoop();
  void Answer(SOCKET client);

  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::map<std::string, File> files_;
  std::vector<std::string> requests_;
  size_t peakAnswering_ = 0, closedByClient_ = 0;
  std::vector<SOCKET> held_;  // connections in Hold
  std::vector<SOCKET> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace rig
