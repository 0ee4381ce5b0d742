/*
 * Fetches one URL with a blocking WinHTTP GET and hands the body to the caller piece by piece.
 * HttpGet splits the URL with CrackUrl, opens a connection and a request on the one shared
 * session, checks the status and the announced length, calls start once and then sink for each
 * piece until the data ends. Its returns go through one lambda that records the outcome, and the
 * handles close themselves. SameServer uses the same URL splitting to compare two servers.
 */
#include "service/http_get.h"

#include <winhttp.h>

#include <algorithm>
#include <vector>

namespace zxservice {
namespace {

// Owns one WinHTTP handle and closes it at the end of the scope, so that the early returns of
// HttpGet leak nothing. Copying is disabled because two owners would close the same handle twice.
struct InetHandle {
  HINTERNET h = nullptr;
  InetHandle() = default;
  explicit InetHandle(HINTERNET handle) : h(handle) {}
  ~InetHandle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
  InetHandle(const InetHandle&) = delete;
  InetHandle& operator=(const InetHandle&) = delete;
};

std::wstring Wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
  return w;
}

struct UrlParts {
  INTERNET_SCHEME scheme = 0;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
};

bool CrackUrl(const std::string& url, UrlParts* parts) {
  const std::wstring w = Wide(url);
  if (w.empty()) return false;
  URL_COMPONENTS c{};
  c.dwStructSize = sizeof(c);
  // A length of -1 with a null pointer asks WinHttpCrackUrl for a pointer into w instead of a
  // copy. The parts must therefore be copied out while w still lives, and by length, as they are
  // not null-terminated.
  c.dwHostNameLength = static_cast<DWORD>(-1);
  c.dwUrlPathLength = static_cast<DWORD>(-1);
  c.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &c)) return false;
  if (c.nScheme != INTERNET_SCHEME_HTTP && c.nScheme != INTERNET_SCHEME_HTTPS) return false;
  if (c.dwHostNameLength == 0) return false;
  parts->scheme = c.nScheme;
  parts->host.assign(c.lpszHostName, c.dwHostNameLength);
  parts->port = c.nPort;
  parts->path.assign(c.lpszUrlPath, c.dwUrlPathLength);
  // The query comes apart from the path and is joined on again: /a and ?b=1 give /a?b=1.
  if (c.lpszExtraInfo != nullptr) parts->path.append(c.lpszExtraInfo, c.dwExtraInfoLength);
  if (parts->path.empty()) parts->path = L"/";
  return true;
}

HINTERNET Session() {
  // One session for the whole service; WinHTTP handles may be used from any thread.
  static HINTERNET session = [] {
    HINTERNET s = WinHttpOpen(L"zx_service/1", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    // Milliseconds for resolving, connecting, sending and receiving. Set on the session, they hold
    // for the requests opened from it.
    if (s != nullptr) WinHttpSetTimeouts(s, 10000, 10000, 30000, 30000);
    return s;
  }();
  return session;
}

}  // namespace

HttpResult HttpGet(const std::string& url, uint64_t maxBytes, const HttpStart& start,
                   const HttpSink& sink, HttpCancel* cancel) {
  HttpResult r;
  auto done = [&](HttpOutcome outcome) {
    // Only these follow a failed call whose last-error value says why.
    if (outcome == HttpOutcome::BadUrl || outcome == HttpOutcome::ConnectFailed ||
        outcome == HttpOutcome::Dropped || outcome == HttpOutcome::SinkFailed) {
      r.error = GetLastError();
    }
    // A cancel that is set by now replaces a failure, whatever its cause, but a body that came
    // whole stays Ok.
    r.outcome = cancel != nullptr && *cancel && outcome != HttpOutcome::Ok ? HttpOutcome::Cancelled
                                                                           : outcome;
    return r;
  };
  UrlParts parts;
  if (!CrackUrl(url, &parts)) return done(HttpOutcome::BadUrl);
  if (Session() == nullptr) return done(HttpOutcome::ConnectFailed);
  // Declared before the request, so it is destroyed after it: the request handle closes before its
  // connection.
  InetHandle connection(WinHttpConnect(Session(), parts.host.c_str(), parts.port, 0));
  if (connection.h == nullptr) return done(HttpOutcome::ConnectFailed);
  InetHandle request(
      WinHttpOpenRequest(connection.h, L"GET", parts.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES,
                         parts.scheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (request.h == nullptr) return done(HttpOutcome::ConnectFailed);
  if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                          0, 0) ||
      !WinHttpReceiveResponse(request.h, nullptr)) {
    return done(HttpOutcome::ConnectFailed);
  }
  DWORD size = sizeof(r.status);
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &r.status, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return done(HttpOutcome::ConnectFailed);
  }
  if (r.status == 404) return done(HttpOutcome::NotFound);
  if (r.status < 200 || r.status > 299) return done(HttpOutcome::Status);
  DWORD announced = 0;
  size = sizeof(announced);
  const bool hasLength =
      WinHttpQueryHeaders(request.h, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &announced, &size,
                          WINHTTP_NO_HEADER_INDEX) != FALSE;
  // Refuses by the announced length before start is called. A body without one is caught by the
  // running count in the loop.
  if (hasLength && announced > maxBytes) return done(HttpOutcome::TooLarge);
  // start gets 0 both for an unknown length and for a body announced as empty, so it cannot tell
  // the two apart.
  if (!start(hasLength ? announced : 0)) return done(HttpOutcome::SinkFailed);
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    if (cancel != nullptr && *cancel) return done(HttpOutcome::Cancelled);
    // Ask what has arrived, then read that much: a read of a whole buffer
    // would wait for the buffer to fill, and a cancel would wait with it.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.h, &available)) return done(HttpOutcome::Dropped);
    if (available == 0) break;
    DWORD got = 0;
    if (!WinHttpReadData(request.h, buffer.data(),
                         std::min<DWORD>(available, static_cast<DWORD>(buffer.size())), &got)) {
      return done(HttpOutcome::Dropped);
    }
    if (got == 0) break;
    r.received += got;
    // Checked before the sink, so the caller gets no piece that passes the limit, though received
    // counts it. With maxBytes 100, pieces of 60 and 50 bytes deliver 60 and end as TooLarge with
    // received at 110.
    if (r.received > maxBytes) return done(HttpOutcome::TooLarge);
    if (!sink(buffer.data(), got)) return done(HttpOutcome::SinkFailed);
  }
  // A connection closed in the middle of the body ends like a normal end of
  // data: only the announced length tells a cut body from a whole one.
  if (hasLength && r.received < announced) return done(HttpOutcome::CutShort);
  return done(HttpOutcome::Ok);
}

bool SameServer(const std::string& a, const std::string& b) {
  UrlParts pa, pb;
  return CrackUrl(a, &pa) && CrackUrl(b, &pb) && pa.scheme == pb.scheme && pa.port == pb.port &&
         _wcsicmp(pa.host.c_str(), pb.host.c_str()) == 0;
}

const char* HttpOutcomeText(HttpOutcome outcome) {
  switch (outcome) {
    case HttpOutcome::Ok:
      return "ok";
    case HttpOutcome::BadUrl:
      return "bad URL";
    case HttpOutcome::ConnectFailed:
      return "connection failed";
    case HttpOutcome::NotFound:
      return "HTTP 404";
    case HttpOutcome::Status:
      return "HTTP status not 2xx";
    case HttpOutcome::Dropped:
      return "connection dropped";
    case HttpOutcome::CutShort:
      return "cut short";
    case HttpOutcome::TooLarge:
      return "too large";
    case HttpOutcome::SinkFailed:
      return "cannot store the bytes";
    case HttpOutcome::Cancelled:
      return "cancelled";
  }
  return "?";
}

}  // namespace zxservice
