// HTTP GET through WinHTTP (synchronous, no proxy), for the file fetches of
// functions 2 and 3 and for downloads.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace zxservice {

enum class HttpOutcome {
  Ok,
  BadUrl,         // not http:// or https://, or WinHTTP cannot read it
  ConnectFailed,  // no connection, or sending the request failed
  NotFound,       // status 404
  Status,         // another status that is not 2xx
  Dropped,        // reading the body failed
  CutShort,       // fewer body bytes than Content-Length
  TooLarge,       // more than the caller's limit
  SinkFailed,     // the caller could not take the bytes
  Cancelled,
};

struct HttpResult {
  HttpOutcome outcome = HttpOutcome::BadUrl;
  DWORD status = 0;       // HTTP status, when one came
  uint64_t received = 0;  // body bytes received
  DWORD error = 0;        // Win32/WinHTTP error where one is the cause
};

// Set by another thread to cancel a running GET: the transfer stops at the
// next piece of the body (or when WinHTTP's receive time-out ends a read that
// gets nothing). A request handle is never closed under a thread that is
// using it: the handle value could meanwhile belong to another transfer.
using HttpCancel = std::atomic<bool>;

// Called once the status is 2xx, before any body byte; false refuses the
// body (SinkFailed).
using HttpStart = std::function<bool(uint64_t announcedLength)>;
// Called for each piece of the body; false stops (SinkFailed).
using HttpSink = std::function<bool(const uint8_t* bytes, size_t length)>;

HttpResult HttpGet(const std::string& url, uint64_t maxBytes, const HttpStart& start,
                   const HttpSink& sink, HttpCancel* cancel);

// True when both URLs parse and name the same scheme, host and port.
bool SameServer(const std::string& a, const std::string& b);

// Short text for a log line.
const char* HttpOutcomeText(HttpOutcome outcome);

}  // namespace zxservice
