#include "service/http/connection_pool.h"

#include <algorithm>

#include "service/http/url_encode.h"

namespace zxservice {

PoolKey PoolKeyFor(const HttpUrl& url, const ProxyRoute& route) {
  PoolKey key;
  key.https = url.https;
  if (!route.direct) key.proxy = Authority(AsciiLowered(route.proxy.host), route.proxy.port) + " " + route.proxy.user;
  // A forwarding proxy's connection serves any http:// server.
  if (route.direct || route.tunnel) {
    key.host = AsciiLowered(url.host);
    key.port = url.port;
  }
  return key;
}

int HttpMinorVersion(const std::string& statusLine) {
  if (statusLine.size() < 9 || statusLine.compare(0, 7, "HTTP/1.") != 0 || statusLine[8] != ' ' ||
      statusLine[7] < '0' || statusLine[7] > '9')
    return -1;
  return statusLine[7] - '0';
}

bool ConnectionHeaderHasClose(const std::string& value) {
  size_t at = 0;
  while (at <= value.size()) {
    const size_t end = std::min(value.size(), value.find(',', at));
    const size_t first = value.find_first_not_of(" \t", at);
    if (first != std::string::npos && first < end) {
      const size_t last = value.find_last_not_of(" \t", end - 1);
      if (AsciiLowered(value.substr(first, last - first + 1)) == "close") return true;
    }
    at = end + 1;
  }
  return false;
}

bool Reusable(const AnswerEnd& end) {
  return end.httpMinor >= 1 && !end.connectionClose && end.framed && end.bodyWhole &&
         !end.bytesAfter && end.transportOpen;
}

bool RetryOnNewConnection(bool reused, bool answerByteSeen, RequestFailure failure,
                          bool alreadyRetried) {
  if (!reused || answerByteSeen || alreadyRetried) return false;
  return failure == RequestFailure::SendFailed || failure == RequestFailure::ClosedEarly;
}

}  // namespace zxservice
