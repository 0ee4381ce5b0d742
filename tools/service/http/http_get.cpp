// HttpClient: the redirects of a GET, each hop through the client of its
// scheme, and what both clients make of a final head.
#include "service/http/http_client.h"

#include <windows.h>

#include "service/http/body_reader.h"
#include "service/http/http_hop.h"
#include "service/http/http_winhttp.h"
#include "win32/file_time.h"

namespace zxservice {

// The result goes into a request head as it stands, since each line carries its own CRLF. From
// 1000 it gives "Range: bytes=1000-", open-ended; If-Range is added only after a Range line, as it
// has no meaning without one.
std::string RangeHeaders(const HttpRange& range) {
  if (range.from == 0) return std::string();
  std::string lines = "Range: bytes=" + std::to_string(range.from) + "-\r\n";
  // The validator came from a server's header: no line break may ride on it.
  if (!range.ifRange.empty() && range.ifRange.find_first_of("\r\n") == std::string::npos)
    lines += "If-Range: " + range.ifRange + "\r\n";
  return lines;
}

// Retry-After is read before any return, so that a 429 or 503 carries it as well. The redirect
// test precedes StatusOutcome, which would turn every 3xx into Status.
HttpOutcome TakeFinalHead(const std::string& url, const ResponseHead& head,
                          const HttpLimits& limits, const HttpStart& start, Hop* hop,
                          HttpBody* body) {
  HttpResult& r = hop->result;
  r.status = static_cast<uint32_t>(head.status);
  // A Retry-After date without the server's Date counts from the system clock.
  r.hasRetryAfter = RetryAfterMs(head, UnixNow(), &r.retryAfterMs);
  // A redirect status without a Location cannot be followed and falls through to become Status.
  if (IsRedirect(r.status) && !head.location.empty()) {
    hop->redirect = true;
    hop->location = head.location;
    return HttpOutcome::Ok;
  }
  if (r.status == 416 && head.contentRangeValid && head.contentRange.hasTotal) {
    r.hasTotal = true;
    r.total = head.contentRange.total;
  }
  const HttpOutcome status = StatusOutcome(r.status);
  if (status != HttpOutcome::Ok) return status;
  const BodyPlace place = PlaceBody(head, limits.range.from, limits.range.knownTotal);
  if (!place.fits) return HttpOutcome::RangeMisfit;
  // The bound is on the whole file, not on what is left: resuming at 900 of 1000 bytes with
  // maxBytes 950 is TooLarge, while a total equal to the limit passes.
  if (place.hasTotal && place.total > limits.maxBytes) return HttpOutcome::TooLarge;
  *body = BodyOf(url, head, place);
  if (!start(*body)) {
    // Read straight after the callback, before another system call can replace it.
    r.error = GetLastError();
    return HttpOutcome::SinkFailed;
  }
  return HttpOutcome::Ok;
}

HttpClient::HttpClient() : https_(new HttpsContext) {}

HttpClient::~HttpClient() = default;

bool HttpClient::TrustCaFile(const std::string& caFile, std::string* why) {
  return https_->LoadCaFile(caFile, why);
}

HttpResult HttpClient::Get(const std::string& url, const HttpLimits& limits,
                           const HttpStart& start, const HttpSink& sink, HttpCancel* cancel) {
  std::string current = url;
  for (int hops = 0;; ++hops) {
    HttpUrl u;
    if (!ParseHttpUrl(current, &u)) {
      HttpResult r;
      // A later URL was already parsed before it became current, so in practice this is the
      // caller's own URL.
      r.outcome = hops == 0 ? HttpOutcome::BadUrl : HttpOutcome::BadResponse;
      return r;
    }
    Hop hop = u.https ? WinHttpHop(current, u, limits, start, sink, cancel, *https_)
                      : SocketHop(current, u, limits, start, sink, cancel);
    HttpResult& r = hop.result;
    r.finalUrl = current;
    // A hop that failed after the flag was set counts as cancelled, whatever error it met; one
    // that ended Ok keeps its result.
    if (cancel != nullptr && *cancel && r.outcome != HttpOutcome::Ok) {
      r.outcome = HttpOutcome::Cancelled;
      return r;
    }
    if (!hop.redirect) return r;
    const std::string next = ResolveLocation(current, hop.location);
    HttpUrl n;
    // hops counts the redirects already followed, so with a limit of 10 the eleventh request may
    // still be answered, but not redirect again.
    if (hops == kMaxRedirects || !ParseHttpUrl(next, &n)) {
      r.outcome = HttpOutcome::BadResponse;
      return r;
    }
    // As WinHTTP's own policy: never from https:// down to http://; the
    // redirect is then the answer.
    if (u.https && !n.https) {
      r.outcome = HttpOutcome::Status;
      return r;
    }
    // Compared with stayOn rather than with the previous hop, so a chain of redirects cannot drift
    // away step by step.
    if (!limits.stayOn.empty() && !SameServer(limits.stayOn, next)) {
      r.outcome = HttpOutcome::RedirectRefused;
      return r;
    }
    current = next;
  }
}

HttpGetter HttpClient::Getter() {
  return [this](const std::string& url, const HttpLimits& limits, const HttpStart& start,
                const HttpSink& sink, HttpCancel* cancel) {
    return Get(url, limits, start, sink, cancel);
  };
}

}  // namespace zxservice
