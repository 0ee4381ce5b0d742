// https:// through WinHTTP (no proxy), its time-outs set to the stall timeout.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <vector>

#include "service/http_hop.h"

namespace zxservice {
namespace {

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

HINTERNET Session() {
  // One session for the whole service; WinHTTP handles may be used from any thread.
  static HINTERNET session = WinHttpOpen(L"zx_service/1", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  return session;
}

}  // namespace

Hop WinHttpHop(const std::string& url, const HttpUrl& u, const HttpLimits& limits, const HttpStart& start,
               const HttpSink& sink, HttpCancel* cancel) {
  Hop hop;
  HttpResult& r = hop.result;
  auto done = [&](HttpOutcome outcome) {
    if (outcome == HttpOutcome::ConnectFailed || outcome == HttpOutcome::Dropped ||
        outcome == HttpOutcome::SinkFailed) {
      r.error = GetLastError();
    }
    // A read that ends with WinHTTP's time-out is a stall.
    if (r.error == ERROR_WINHTTP_TIMEOUT) outcome = HttpOutcome::Stalled;
    r.outcome = outcome;
    return hop;
  };
  if (Session() == nullptr) return done(HttpOutcome::ConnectFailed);
  InetHandle connection(WinHttpConnect(Session(), Wide(u.host).c_str(), u.port, 0));
  if (connection.h == nullptr) return done(HttpOutcome::ConnectFailed);
  InetHandle request(WinHttpOpenRequest(connection.h, L"GET", Wide(u.target).c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        WINHTTP_FLAG_SECURE));
  if (request.h == nullptr) return done(HttpOutcome::ConnectFailed);
  const int ms = static_cast<int>(limits.stallMs);
  WinHttpSetTimeouts(request.h, ms, ms, ms, ms);
  DWORD value = limits.stallMs;
  WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof(value));
  value = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &value, sizeof(value));
  value = static_cast<DWORD>(kMaxResponseHead);
  WinHttpSetOption(request.h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &value, sizeof(value));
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
  if (IsRedirect(r.status)) {
    wchar_t location[4096];
    size = sizeof(location);
    if (WinHttpQueryHeaders(request.h, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                            location, &size, WINHTTP_NO_HEADER_INDEX)) {
      const int n = WideCharToMultiByte(CP_ACP, 0, location, static_cast<int>(size / 2), nullptr,
                                        0, nullptr, nullptr);
      hop.location.assign(static_cast<size_t>(n), '\0');
      WideCharToMultiByte(CP_ACP, 0, location, static_cast<int>(size / 2), &hop.location[0], n,
                          nullptr, nullptr);
      hop.redirect = !hop.location.empty();
      if (hop.redirect) return hop;
    }
  }
  const HttpOutcome status = StatusOutcome(r.status);
  if (status != HttpOutcome::Ok) return done(status);
  DWORD announced = 0;
  size = sizeof(announced);
  const bool hasLength =
      WinHttpQueryHeaders(request.h, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &announced, &size,
                          WINHTTP_NO_HEADER_INDEX) != FALSE;
  if (hasLength && announced > limits.maxBytes) return done(HttpOutcome::TooLarge);
  HttpBody body;
  body.status = r.status;
  body.finalUrl = url;
  body.hasTotal = hasLength;
  body.total = hasLength ? announced : 0;
  if (!start(body)) return done(HttpOutcome::SinkFailed);
  std::vector<uint8_t> buffer(kBuffer);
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
    if (r.received > limits.maxBytes) return done(HttpOutcome::TooLarge);
    if (!sink(buffer.data(), got)) return done(HttpOutcome::SinkFailed);
  }
  // A connection closed in the middle of the body ends like a normal end of
  // data: only the announced length tells a cut body from a whole one.
  if (hasLength && r.received < announced) return done(HttpOutcome::CutShort);
  return done(HttpOutcome::Ok);
}

}  // namespace zxservice
