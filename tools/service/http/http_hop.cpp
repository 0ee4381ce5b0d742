// What both clients do with a final head, and the redirects of a GET.
#include "service/http/http_hop.h"

#include "service/http/body_reader.h"

namespace zxservice {

// With from 500 and a validator "abc" in its quotes this gives two lines, bytes=500- and If-Range.
// A validator holding a line break is left out, and the Range is then sent without a guard.
std::string RangeHeaders(const HttpRange& range) {
  if (range.from == 0) return std::string();
  std::string lines = "Range: bytes=" + std::to_string(range.from) + "-\r\n";
  // The validator came from a server's header: no line break may ride on it.
  if (!range.ifRange.empty() && range.ifRange.find_first_of("\r\n") == std::string::npos)
    lines += "If-Range: " + range.ifRange + "\r\n";
  return lines;
}

// The clock comes in as a parameter, which keeps this free of system calls. start runs last, once
// status, range and size have passed, so a caller opens its file only for a body it will get.
HttpOutcome TakeFinalHead(const std::string& url, const ResponseHead& head,
                          const HttpLimits& limits, const HttpStart& start, int64_t nowUnixSeconds,
                          Hop* hop, HttpBody* body) {
  HttpResult& r = hop->result;
  r.status = static_cast<uint32_t>(head.status);
  r.hasRetryAfter = RetryAfterMs(head, nowUnixSeconds, &r.retryAfterMs);
  if (IsRedirect(r.status) && !head.location.empty()) {
    hop->redirect = true;
    hop->location = head.location;
    return HttpOutcome::Ok;
  }
  // Tells a caller whose offset was refused how long the file really is; the outcome is still
  // Status.
  if (r.status == 416 && head.contentRangeValid && head.contentRange.hasTotal) {
    r.hasTotal = true;
    r.total = head.contentRange.total;
  }
  const HttpOutcome status = StatusOutcome(r.status);
  if (status != HttpOutcome::Ok) return status;
  const BodyPlace place = PlaceBody(head, limits.range.from, limits.range.knownTotal);
  if (!place.fits) return HttpOutcome::RangeMisfit;
  if (place.hasTotal && place.total > limits.maxBytes) return HttpOutcome::TooLarge;
  *body = BodyOf(url, head, place);
  return start(*body) ? HttpOutcome::Ok : HttpOutcome::SinkFailed;
}

// oneHop does the network part, one request without following anything. This loop owns the policy,
// and finalUrl is set after each hop, so a failure also names the URL it happened at.
HttpResult FollowRedirects(const std::string& url, const HttpLimits& limits, HttpCancel* cancel,
                           const HopFunction& oneHop) {
  std::string current = url;
  for (int hops = 0;; ++hops) {
    HttpUrl u;
    if (!ParseHttpUrl(current, &u)) {
      HttpResult r;
      r.outcome = hops == 0 ? HttpOutcome::BadUrl : HttpOutcome::BadResponse;
      return r;
    }
    Hop hop = oneHop(current, u);
    HttpResult& r = hop.result;
    r.finalUrl = current;
    // Checked before the redirect, but only for a failed hop: a redirect that arrived whole is
    // still followed, and the next hop sees the flag.
    if (cancel != nullptr && *cancel && r.outcome != HttpOutcome::Ok) {
      r.outcome = HttpOutcome::Cancelled;
      return r;
    }
    if (!hop.redirect) return r;
    const std::string next = ResolveLocation(current, hop.location);
    HttpUrl n;
    if (hops == kMaxRedirects || !ParseHttpUrl(next, &n)) {
      r.outcome = HttpOutcome::BadResponse;
      return r;
    }
    // Never from https:// down to http://; the
    // redirect is then the answer.
    if (u.https && !n.https) {
      // The hop's outcome was Ok because of the redirect, so it has to be overwritten here; status
      // keeps the 3xx.
      r.outcome = HttpOutcome::Status;
      return r;
    }
    if (!limits.stayOn.empty() && !SameServer(limits.stayOn, next)) {
      r.outcome = HttpOutcome::RedirectRefused;
      return r;
    }
    current = next;
  }
}

}  // namespace zxservice
