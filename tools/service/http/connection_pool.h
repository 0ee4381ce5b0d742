// Keep-alive connections as bookkeeping, pure code generic over the
// handle of a connection: the idle ones, keyed by scheme, host and port
// (and the proxy they go through), bounded per key and in all, dropped once
// idle past a time-out by a clock the caller gives; and the rules: which
// answers leave a connection fit for another request (HTTP/1.1 without
// "Connection: close", its body framed and read whole, nothing after it),
// and which failure of a request on a reused connection is tried once more
// on a new one. The pool never closes a connection itself: what it lets go
// is handed back for the caller to close. Unit-tested natively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/http/proxy_config.h"
#include "service/http/http_response.h"

namespace zxservice {

// What a connection can serve: a direct one its server; one through a
// proxy's tunnel (https://) the tunnel's server; one to a proxy that
// forwards http:// requests any http:// server through that proxy.
struct PoolKey {
  bool https = false;
  std::string host;   // lower case; empty for a forwarding proxy's connection
  uint16_t port = 0;
  std::string proxy;  // "HOST:PORT" and the user of the proxy; empty when direct
  bool operator==(const PoolKey& o) const {
    return https == o.https && host == o.host && port == o.port && proxy == o.proxy;
  }
};
PoolKey PoolKeyFor(const HttpUrl& url, const ProxyRoute& route);

struct PoolLimits {
  size_t perKey = 8;         // idle connections of one key
  size_t total = 64;         // idle connections in all
  uint64_t idleMs = 30000;   // an idle connection older than this is closed, not used
};

template <typename Handle>
class ConnectionPool {
 public:
  explicit ConnectionPool(PoolLimits limits = PoolLimits()) : limits_(limits) {}

  // An idle connection for `key`: the one put back last (its server is the
  // likeliest to keep it open). Those idle past the time-out, of any key,
  // go to *close instead. False when none is left.
  bool Take(const PoolKey& key, uint64_t nowMs, Handle* out, std::vector<Handle>* close) {
    std::lock_guard<std::mutex> hold(lock_);
    ExpireLocked(nowMs, close);
    for (size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i].key == key) {
        *out = std::move(idle_[i].handle);
        idle_.erase(idle_.begin() + static_cast<ptrdiff_t>(i));
        return true;
      }
    }
    return false;
  }

  // Puts a connection that may serve another request (Reusable) back. The
  // oldest idle one of its key beyond perKey, and the oldest of all beyond
  // total, go to *close, as do those past the time-out; with a bound of 0
  // the connection itself does.
  void Put(const PoolKey& key, Handle handle, uint64_t nowMs, std::vector<Handle>* close) {
    std::lock_guard<std::mutex> hold(lock_);
    ExpireLocked(nowMs, close);
    if (limits_.perKey == 0 || limits_.total == 0) {
      close->push_back(std::move(handle));
      return;
    }
    size_t same = 0;
    for (const Idle& i : idle_) same += i.key == key ? 1 : 0;
    for (size_t i = 0; same >= limits_.perKey && i < idle_.size();) {
      if (idle_[i].key == key) {
        close->push_back(std::move(idle_[i].handle));
        idle_.erase(idle_.begin() + static_cast<ptrdiff_t>(i));
        --same;
      } else {
        ++i;
      }
    }
    while (idle_.size() >= limits_.total) {
      close->push_back(std::move(idle_.front().handle));
      idle_.erase(idle_.begin());
    }
    idle_.push_back(Idle{key, std::move(handle), nowMs});
  }

  // The connections idle past the time-out go to *close.
  void Expire(uint64_t nowMs, std::vector<Handle>* close) {
    std::lock_guard<std::mutex> hold(lock_);
    ExpireLocked(nowMs, close);
  }

  // Every idle connection goes to *close (the service stops).
  void Clear(std::vector<Handle>* close) {
    std::lock_guard<std::mutex> hold(lock_);
    for (Idle& i : idle_) close->push_back(std::move(i.handle));
    idle_.clear();
  }

  size_t idle() const {
    std::lock_guard<std::mutex> hold(lock_);
    return idle_.size();
  }

 private:
  struct Idle {
    PoolKey key;
    Handle handle;
    uint64_t since;
  };
  void ExpireLocked(uint64_t nowMs, std::vector<Handle>* close) {
    for (size_t i = 0; i < idle_.size();) {
      // A clock that went back counts as no time passed.
      if (nowMs > idle_[i].since && nowMs - idle_[i].since > limits_.idleMs) {
        close->push_back(std::move(idle_[i].handle));
        idle_.erase(idle_.begin() + static_cast<ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  PoolLimits limits_;
  mutable std::mutex lock_;
  std::vector<Idle> idle_;  // the oldest first
};

// How an answer ended, for the rule below.
struct AnswerEnd {
  int httpMinor = 1;            // of the status line
  bool connectionClose = false; // the answer's (or the request's) Connection named close
  bool framed = true;           // the body's end is known: Content-Length, chunked, or none by its status
  bool bodyWhole = true;        // the body was read to that end
  bool bytesAfter = false;      // bytes came after it
  bool transportOpen = true;    // the connection is not closed or cut (no TLS close_notify either)
};
// True when the connection may serve another request: an HTTP/1.1 answer
// (an HTTP/1.0 one never, keep-alive or not) without Connection: close,
// its body framed and read whole with nothing after it, on a connection
// still open.
bool Reusable(const AnswerEnd& end);

// How a request failed before it had its answer's head.
enum class RequestFailure {
  SendFailed,      // the request could not be written
  ClosedEarly,     // the connection was closed or reset before the answer
  Stalled,         // nothing came for the stall time-out
  Cancelled,
  Other,           // a bad answer, a refused certificate, ...
};
// True when the request is tried once more, on a new connection, and not
// counted as a retry: it went out on a reused connection (a server may
// close an idle one at any moment), no byte of the answer came, and it
// failed by a failed write or a closed or reset connection. Never on a new
// connection, never twice, never for a stall or a cancel.
bool RetryOnNewConnection(bool reused, bool answerByteSeen, RequestFailure failure,
                          bool alreadyRetried);

}  // namespace zxservice
