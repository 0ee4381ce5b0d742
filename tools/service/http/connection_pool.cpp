/*
 * Stateless keep-alive rules: the key is made before the pool is asked for a connection, the retry
 * rule applies when a request fails, the reuse rule once its answer has ended.
 */
#include "service/http/connection_pool.h"

#include "service/http/url_encode.h"

namespace zxservice {

PoolKey PoolKeyFor(const HttpUrl& url, const ProxyRoute& route) {
  PoolKey key;
  key.https = url.https;
  // The user is in the key, so connections opened for different proxy users are not mixed.
  if (!route.direct) key.proxy = Authority(AsciiLowered(route.proxy.host), route.proxy.port) + " " + route.proxy.user;
  // A forwarding proxy's connection serves any http:// server.
  if (route.direct || route.tunnel) {
    key.host = AsciiLowered(url.host);
    key.port = url.port;
  }
  return key;
}

bool Reusable(const AnswerEnd& end) {
  // Stray bytes left unread would be taken for the head of the next answer.
  return end.httpMinor >= 1 && !end.connectionClose && end.framed && end.bodyWhole &&
         !end.bytesAfter && end.transportOpen;
}

bool RetryOnNewConnection(bool reused, bool answerByteSeen, RequestFailure failure,
                          bool alreadyRetried) {
  if (!reused || answerByteSeen || alreadyRetried) return false;
  return failure == RequestFailure::SendFailed || failure == RequestFailure::ClosedEarly;
}

}  // namespace zxservice
