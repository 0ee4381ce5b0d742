// The values the bodies carry, with a short name and a meaning for each, so
// that tools print them by name: the flags and modes the library acts on,
// and the results, statuses and download values of the reference service
// (the library hands those to its host unchanged). Pure header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wire {

// ---- What the library acts on ----------------------------------------------

// Function 10: accepted flag (0: the export returns 0) and mode.
constexpr uint32_t kRefused = 0;
constexpr uint32_t kAccepted = 1;
constexpr uint32_t kModeAwait = 1;  // the library awaits the outcome with function 11

// Function 14: found flag (0: the export returns 0, nothing else is read).
constexpr uint32_t kNotFound = 0;
constexpr uint32_t kFound = 1;

// ---- The reference service's values ----------------------------------------

// The first field of the replies of functions 1, 2, 3 and 6.
enum Result : uint32_t {
  kResultOk = 0,
  kResultBadRequest = 1,       // body shorter than its fields, or an item past it
  kResultNameRefused = 2,      // the name would leave the content folder
  kResultNotFound = 3,         // not in the content folder, and no URL path set (or HTTP 404)
  kResultHttpStatus = 4,       // the HTTP server answered a status other than 2xx
  kResultFetchFailed = 5,      // the HTTP fetch failed: no connection, dropped or cut short
  kResultReadFailed = 6,       // the file is there but cannot be read
  kResultTooLarge = 7,         // the file is larger than the service serves
  kResultUnknownFunction = 8,  // a function number the service does not know
  kResultBusy = 9,             // at the memory budget, or too many fetches waiting: try again later
};

// Functions 8, 12 and 13 answer in the manner of the Tx_OleURL family, where 0
// is every failure: non-zero is success.
enum OleResult : uint32_t {
  kOleFailed = 0,  // 12: no such download running, or a bad request
  kOleDone = 1,    // 8: connected; 12: cancelled; 13: every running download cancelled
};
// Function 9 (final) answers kResultOk. A download the service refuses
// (function 10) carries kRefused, mode 0, download number 0 and the reason
// as its text.

// Function 11: status; only kStatusEnded carries a value (the library posts
// E_FAIL for every other status).
enum WaitStatus : uint32_t {
  kStatusEnded = 1,            // the download has ended; the value says how
  kStatusUnknownDownload = 2,  // no download with that number
  kStatusBadRequest = 3,       // body shorter than its fields, or an item past it
  kStatusBusy = 4,             // the service is at its memory budget: try again later
};

// Function 11: the value of an ended download (the library posts it as the
// completion message's lParam).
enum DownloadValue : uint32_t {
  kDownloadOk = 0,             // the whole file is in the download folder
  kDownloadCancelled = 1,      // cancelled by function 12 or 13, or the service stopped
  kDownloadHttpNotFound = 2,   // the HTTP server answered 404
  kDownloadHttpStatus = 3,     // the HTTP server answered another status that is not 2xx
  kDownloadConnectFailed = 4,  // no connection to the HTTP server, or the request failed
  kDownloadDropped = 5,        // the connection broke while the body was coming
  kDownloadCutShort = 6,       // the body ended before the length the server announced
  kDownloadWriteFailed = 7,    // the file cannot be created or written
  kDownloadBadUrl = 8,         // not an http:// or https:// URL, or relative with no URL path set
  kDownloadNameRefused = 9,    // no usable file name, or one that would leave the download folder
  kDownloadTooLarge = 10,      // larger than the service downloads
  kDownloadStalled = 11,       // no byte from the HTTP server for the stall timeout
  kDownloadBadResponse = 12,   // the answer breaks HTTP or the service's bounds on it
  kDownloadRedirectRefused = 13,  // a URL-path download redirected to another server
  kDownloadDiskFull = 14,      // the disk of the download folder is full
  kDownloadCertificateRefused = 15,  // https://: the server's certificate is not trusted for it
};

struct ValueText {
  uint32_t value;
  const char* name;
  const char* meaning;
};

inline constexpr ValueText kResultTexts[] = {
    {kResultOk, "ok", "done"},
    {kResultBadRequest, "bad-request",
     "the request body is shorter than its fields or an item reaches past it"},
    {kResultNameRefused, "name-refused", "the file name would leave the content folder"},
    {kResultNotFound, "not-found",
     "the file is not in the content folder and not on the HTTP server"},
    {kResultHttpStatus, "http-status", "the HTTP server answered a status other than 2xx"},
    {kResultFetchFailed, "fetch-failed",
     "the HTTP fetch failed (no connection, dropped or cut short)"},
    {kResultReadFailed, "read-failed", "the file exists but cannot be read"},
    {kResultTooLarge, "too-large", "the file is larger than the service serves"},
    {kResultUnknownFunction, "unknown-function", "the service does not know that function number"},
    {kResultBusy, "busy",
     "the service is at its memory budget or has too many fetches waiting; try again later"},
};

inline constexpr ValueText kDownloadTexts[] = {
    {kDownloadOk, "ok", "the whole file is in the download folder"},
    {kDownloadCancelled, "cancelled", "the download was cancelled (or the service stopped)"},
    {kDownloadHttpNotFound, "http-not-found", "the HTTP server answered 404 Not Found"},
    {kDownloadHttpStatus, "http-status", "the HTTP server answered a status other than 2xx"},
    {kDownloadConnectFailed, "connect-failed",
     "no connection to the HTTP server, or the request failed"},
    {kDownloadDropped, "dropped", "the connection broke while the body was coming"},
    {kDownloadCutShort, "cut-short", "the body ended before the length the server announced"},
    {kDownloadWriteFailed, "write-failed",
     "the file cannot be created or written in the download folder"},
    {kDownloadBadUrl, "bad-url",
     "not an http:// or https:// URL, or a relative name with no URL path set"},
    {kDownloadNameRefused, "name-refused",
     "no usable file name, or one that would leave the download folder"},
    {kDownloadTooLarge, "too-large", "the file is larger than the service downloads"},
    {kDownloadStalled, "stalled",
     "no byte came from the HTTP server for the stall timeout"},
    {kDownloadBadResponse, "bad-response",
     "the HTTP server's answer is not HTTP, or its head is larger than the service reads"},
    {kDownloadRedirectRefused, "redirect-refused",
     "a download under the URL path was redirected to another server"},
    {kDownloadDiskFull, "disk-full", "the disk of the download folder is full"},
    {kDownloadCertificateRefused, "certificate-refused",
     "the https:// server's certificate is not trusted, is not for its name or has expired"},
};

inline constexpr ValueText kStatusTexts[] = {
    {kStatusEnded, "ended", "the download has ended; the value says how"},
    {kStatusUnknownDownload, "unknown-download", "the service knows no download with that number"},
    {kStatusBadRequest, "bad-request",
     "the request body is shorter than its fields or an item reaches past it"},
    {kStatusBusy, "busy", "the service is at its memory budget; try again later"},
};

template <size_t N>
constexpr const ValueText* FindValueText(const ValueText (&table)[N], uint32_t value) {
  for (const ValueText& t : table) {
    if (t.value == value) return &t;
  }
  return nullptr;
}
template <size_t N>
constexpr const char* NameIn(const ValueText (&table)[N], uint32_t value) {
  const ValueText* t = FindValueText(table, value);
  return t != nullptr ? t->name : "unknown";
}
template <size_t N>
constexpr const char* MeaningIn(const ValueText (&table)[N], uint32_t value, const char* none) {
  const ValueText* t = FindValueText(table, value);
  return t != nullptr ? t->meaning : none;
}

// Name and meaning of a result of functions 1, 2, 3 and 6; "unknown" for any other value.
inline const char* ResultName(uint32_t v) { return NameIn(kResultTexts, v); }
inline const char* ResultMeaning(uint32_t v) {
  return MeaningIn(kResultTexts, v, "not a result of this service");
}
// Name and meaning of a function-11 value.
inline const char* DownloadValueName(uint32_t v) { return NameIn(kDownloadTexts, v); }
inline const char* DownloadValueMeaning(uint32_t v) {
  return MeaningIn(kDownloadTexts, v, "not a value of this service");
}
// Name and meaning of a function-11 status.
inline const char* WaitStatusName(uint32_t v) { return NameIn(kStatusTexts, v); }
inline const char* WaitStatusMeaning(uint32_t v) {
  return MeaningIn(kStatusTexts, v, "not a status of this service");
}

}  // namespace wire
