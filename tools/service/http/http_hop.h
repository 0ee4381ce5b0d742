// One hop of an HTTP GET (no redirect followed): what the client
// (http11_client.h) is asked for each, what it makes of a final head, and
// the redirects followed between hops (pure code, http_hop.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "service/http/http_get.h"

namespace zxservice {

// What one hop is asked: the URL (and its parts), the bounds and range, and
// where the body goes.
struct HopRequest {
  const std::string& url;
  const HttpUrl& u;
  const HttpLimits& limits;
  const HttpStart& start;
  const HttpSink& sink;
  HttpCancel* cancel;
};

// One hop: the outcome, or a redirect to follow.
struct Hop {
  HttpResult result;
  bool redirect = false;
  std::string location;
};

inline bool IsRedirect(uint32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What a final status means before any body byte; Ok for 2xx.
inline HttpOutcome StatusOutcome(uint32_t status) {
  if (status == 404) return HttpOutcome::NotFound;
  if (status < 200 || status > 299) return HttpOutcome::Status;
  return HttpOutcome::Ok;
}

// The request's Range and If-Range lines for `range` ("" for the whole body).
std::string RangeHeaders(const HttpRange& range);

// What a hop makes of its final head (status 200 or more), the same for
// both clients: the status, Retry-After and a 416's total go into
// hop->result; a redirect sets hop->redirect (and the outcome is Ok);
// another status than 2xx is the hop's outcome; a 2xx body is placed
// against the range asked (PlaceBody: RangeMisfit, TooLarge) and handed to
// `start` (SinkFailed: the client adds the system's error). Ok with *body
// filled (BodyOf, body_reader.h) when the body is to be read. A Retry-After
// date without the server's Date counts from `nowUnixSeconds`.
HttpOutcome TakeFinalHead(const std::string& url, const ResponseHead& head,
                          const HttpLimits& limits, const HttpStart& start, int64_t nowUnixSeconds,
                          Hop* hop, HttpBody* body);

// One hop to `url` (parsed: `u`).
using HopFunction = std::function<Hop(const std::string& url, const HttpUrl& u)>;
// A GET of `url`, hop after hop while the answers redirect: at most
// kMaxRedirects, never from https:// down to http:// (that redirect is then
// the answer, Status), never to another server than limits.stayOn's
// (RedirectRefused). Any failure once `cancel` is set is Cancelled.
HttpResult FollowRedirects(const std::string& url, const HttpLimits& limits, HttpCancel* cancel,
                           const HopFunction& oneHop);

}  // namespace zxservice
