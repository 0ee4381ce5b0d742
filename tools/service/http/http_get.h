// What an HTTP GET is asked and what it answers, for the file fetches of
// functions 2 and 3 and for downloads: the range and bounds asked, what the
// final answer says of its body before the first byte, the result. Pure
// types; HttpClient (http_client.h) does the GET.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "service/http/http_outcome.h"
#include "service/http/http_response.h"

namespace zxservice {

constexpr int kMaxRedirects = 10;

struct HttpResult {
  HttpOutcome outcome = HttpOutcome::BadUrl;
  uint32_t status = 0;    // HTTP status, when one came
  uint64_t received = 0;  // body bytes received (of this answer: from HttpBody::offset on)
  uint32_t error = 0;     // Win32, Winsock or SSPI error where one is the cause
  std::string finalUrl;   // the URL last asked, after the redirects followed
  // Retry-After of the final answer (any status), in milliseconds from when
  // it came; an HTTP date is turned into the time left until then.
  bool hasRetryAfter = false;
  uint64_t retryAfterMs = 0;
  // The file's size as a 416's Content-Range ("bytes */TOTAL") gives it.
  bool hasTotal = false;
  uint64_t total = 0;
};

// A resumed attempt: the bytes from `from` on, guarded by `ifRange`.
struct HttpRange {
  uint64_t from = 0;    // 0: the whole body, no Range header
  std::string ifRange;  // sent as If-Range with the Range: the ETag, else the Last-Modified,
                        // that the bytes on disk came with (empty: no If-Range)
  // The whole file's size as an earlier answer gave it (UINT64_MAX: not
  // known); a 206 whose total differs is RangeMisfit.
  uint64_t knownTotal = UINT64_MAX;
};

struct HttpLimits {
  uint64_t maxBytes = 0;  // of the whole file; UINT64_MAX for no limit
  uint32_t stallMs = 30000;  // no byte for this long ends the transfer (Stalled)
  std::string stayOn;     // not empty: every redirect must stay on this URL's server
  HttpRange range;        // asked of every hop
  // Told, when set, as the final answer's body arrives: its bytes so far,
  // also those the client still gathers before handing them to the sink.
  std::function<void(uint64_t received)> received;
};

// What the final 2xx answer says of its body, before the body's first byte.
struct HttpBody {
  uint32_t status = 0;
  std::string finalUrl;  // the URL that gave this answer, after redirects
  // Where the body's first byte belongs in the file: HttpRange::from for a
  // 206 whose Content-Range starts there, 0 for any other 2xx (a 200 to a
  // Range request is the whole file: start again).
  uint64_t offset = 0;
  bool hasTotal = false;
  uint64_t total = 0;        // the whole file's size: Content-Length of a 200, the total of a
                             // Content-Range (when not "*")
  std::string etag;          // as sent, quotes and W/ included; empty when none
  std::string lastModified;  // as sent; empty when none
  std::string acceptRanges;  // as sent ("bytes", "none"); empty when none
  // The body's bytes when known (sized): Content-Length, or a 206's span
  // (then also for a chunked body or one that ends with the connection).
  bool sized = false;
  uint64_t length = 0;
};

// Set by another thread to cancel a running GET: the transfer stops within
// about 100 ms, http:// and https:// alike. A socket is never closed under a
// thread using it.
using HttpCancel = std::atomic<bool>;

// Called once the final status is 2xx, before any body byte; false refuses
// the body (SinkFailed). Lengths are what the server announced: hints, never
// trusted for an allocation.
using HttpStart = std::function<bool(const HttpBody& body)>;
// Called for each piece of the body; false stops (SinkFailed).
using HttpSink = std::function<bool(const uint8_t* bytes, size_t length)>;

// An HTTP GET: `start` before the body, `sink` for each piece of it,
// `cancel` (null: none) looked at throughout. HttpClient::Get, or a
// scripted one in tests.
using HttpGetter = std::function<HttpResult(const std::string& url, const HttpLimits& limits,
                                            const HttpStart& start, const HttpSink& sink,
                                            HttpCancel* cancel)>;

}  // namespace zxservice
