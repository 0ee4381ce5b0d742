// How an HTTP GET ended (HttpOutcome), and the one table that says what each
// outcome is to the rest of the service: the words of its log lines, the
// value a download ends with, the result of a function-2/3 fetch, and
// whether a download's attempt is worth trying again. Every reader of an
// outcome goes through this table, as every reader of a body goes through
// the protocol's (wire/layouts.h). Pure header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/values.h"

namespace zxservice {

enum class HttpOutcome {
  Ok,
  BadUrl,           // not http:// or https://, or it cannot be read
  ConnectFailed,    // no connection, or sending the request failed
  NotFound,         // status 404
  Status,           // another status that is not 2xx
  Dropped,          // reading the body failed
  CutShort,         // fewer body bytes than Content-Length, or a chunked body cut
  TooLarge,         // more than the caller's limit
  SinkFailed,       // the caller could not take the bytes
  Cancelled,
  Stalled,          // no byte for the stall timeout
  BadResponse,      // not HTTP, a head past the bounds, a bad chunk, too many redirects
  RedirectRefused,  // a redirect to another server than HttpLimits::stayOn's
  RangeMisfit,      // a 206 whose Content-Range is not the range asked for
  CertificateRefused,  // https://: the server's certificate is not trusted for its host
};

// How an attempt of a download ended, as far as trying again is concerned
// (engine/retry_policy.h decides).
enum class AttemptEnd {
  Ok,
  ConnectFailed,  // refused, unreachable, reset before the head, no connection in time
  Dropped,        // the connection broke while the body came
  Stalled,        // no byte for the stall timeout
  CutShort,       // the body ended before its announced length or its last chunk
  Status,         // a final status that is not 2xx (the status says which)
  Final,          // anything else: bad URL, bad response, misfit range, write failure, ...
  Cancelled,
};

struct HttpOutcomeRow {
  HttpOutcome outcome;
  const char* text;        // for a log line: "connection dropped"
  uint32_t downloadValue;  // a download that ends so (SinkFailed: disk-full when the write
                           // error says the disk is full, engine/download_files.h)
  uint32_t fetchResult;    // a function-2/3 fetch that ends so
  AttemptEnd attemptEnd;
};

// In the order of the enum: a row's place is its outcome's value.
inline constexpr HttpOutcomeRow kHttpOutcomes[] = {
    {HttpOutcome::Ok, "ok", wire::kDownloadOk, wire::kResultOk, AttemptEnd::Ok},
    {HttpOutcome::BadUrl, "bad URL", wire::kDownloadBadUrl, wire::kResultFetchFailed,
     AttemptEnd::Final},
    {HttpOutcome::ConnectFailed, "connection failed", wire::kDownloadConnectFailed,
     wire::kResultFetchFailed, AttemptEnd::ConnectFailed},
    {HttpOutcome::NotFound, "HTTP 404", wire::kDownloadHttpNotFound, wire::kResultNotFound,
     AttemptEnd::Status},
    {HttpOutcome::Status, "HTTP status not 2xx", wire::kDownloadHttpStatus,
     wire::kResultHttpStatus, AttemptEnd::Status},
    {HttpOutcome::Dropped, "connection dropped", wire::kDownloadDropped, wire::kResultFetchFailed,
     AttemptEnd::Dropped},
    {HttpOutcome::CutShort, "cut short", wire::kDownloadCutShort, wire::kResultFetchFailed,
     AttemptEnd::CutShort},
    {HttpOutcome::TooLarge, "too large", wire::kDownloadTooLarge, wire::kResultTooLarge,
     AttemptEnd::Final},
    {HttpOutcome::SinkFailed, "cannot store the bytes", wire::kDownloadWriteFailed,
     wire::kResultFetchFailed, AttemptEnd::Final},
    {HttpOutcome::Cancelled, "cancelled", wire::kDownloadCancelled, wire::kResultFetchFailed,
     AttemptEnd::Cancelled},
    {HttpOutcome::Stalled, "stalled", wire::kDownloadStalled, wire::kResultFetchFailed,
     AttemptEnd::Stalled},
    {HttpOutcome::BadResponse, "bad response", wire::kDownloadBadResponse,
     wire::kResultFetchFailed, AttemptEnd::Final},
    {HttpOutcome::RedirectRefused, "redirected to another server", wire::kDownloadRedirectRefused,
     wire::kResultNameRefused, AttemptEnd::Final},
    {HttpOutcome::RangeMisfit, "206 not for the range asked", wire::kDownloadBadResponse,
     wire::kResultFetchFailed, AttemptEnd::Final},
    {HttpOutcome::CertificateRefused, "certificate refused", wire::kDownloadCertificateRefused,
     wire::kResultFetchFailed, AttemptEnd::Final},
};

constexpr bool HttpOutcomesInOrder() {
  for (size_t i = 0; i < sizeof(kHttpOutcomes) / sizeof(kHttpOutcomes[0]); ++i) {
    if (static_cast<size_t>(kHttpOutcomes[i].outcome) != i) return false;
  }
  return true;
}
static_assert(HttpOutcomesInOrder(), "kHttpOutcomes: one row per outcome, in the enum's order");
static_assert(sizeof(kHttpOutcomes) / sizeof(kHttpOutcomes[0]) ==
                  static_cast<size_t>(HttpOutcome::CertificateRefused) + 1,
              "kHttpOutcomes: a row for every outcome");

inline const HttpOutcomeRow& RowOf(HttpOutcome outcome) {
  return kHttpOutcomes[static_cast<size_t>(outcome)];
}
// Short text for a log line.
inline const char* HttpOutcomeText(HttpOutcome outcome) { return RowOf(outcome).text; }

}  // namespace zxservice
