// https:// through WinHTTP (no proxy), its time-outs set to the stall
// timeout. The head is read raw and parsed by the same rule as the http://
// client's (http_response.h). With --ca-file the service checks the
// server's certificate itself: WinHTTP is told to let an unknown root, a
// name it cannot match (Wine's reads no IP entries) and the validity time
// through, and the hop checks the chain (to the system's roots or the
// file's), its validity times and the host name (http/cert_check.h) before it
// reads the answer.
#include "service/http_winhttp.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "service/http/cert_check.h"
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

// Wine 8's WinHTTP ends a call that timed out with Winsock's WSAETIMEDOUT
// rather than ERROR_WINHTTP_TIMEOUT.
constexpr DWORD kWinsockTimedOut = 10060;

// The --ca-file certificates; null without the option. Set once at start,
// before any thread uses it.
HCERTSTORE g_trusted = nullptr;

std::wstring Wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
  return w;
}

std::string Narrow(const wchar_t* w, size_t length) {
  if (length == 0) return std::string();
  const int n = WideCharToMultiByte(CP_ACP, 0, w, static_cast<int>(length), nullptr, 0, nullptr,
                                    nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, w, static_cast<int>(length), &s[0], n, nullptr, nullptr);
  return s;
}

HINTERNET Session() {
  // One session for the whole service; WinHTTP handles may be used from any thread.
  static HINTERNET session = WinHttpOpen(L"zx_service/1", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  return session;
}

// WinHTTP's own refusals of a server's certificate. Wine 8 reports every
// one of them (and any other failed TLS handshake) as a secure channel
// error, so that one counts too.
bool IsCertificateError(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return true;
    default:
      return false;
  }
}

// The service's own check of the server's certificate (--ca-file given): 0
// when it is trusted for `host`, else the WinHTTP error that says why
// (12045 no trusted root, 12037 a certificate of the chain out of its
// validity time, 12038 not for this host, 12169 no certificate to check).
DWORD CheckServerCertificate(HINTERNET request, const std::string& host) {
  CertContext cert;
  DWORD size = sizeof(cert.c);
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert.c, &size) ||
      cert.c == nullptr) {
    return ERROR_WINHTTP_SECURE_INVALID_CERT;
  }
  return zxservice::CheckServerCertificate(cert.c, g_trusted, host);
}

}  // namespace

bool InitHttps(const std::string& caFile, std::string* why) {
  if (caFile.empty()) return true;
  FILE* f = fopen(caFile.c_str(), "rb");
  if (f == nullptr) {
    *why = "cannot read the CA file " + caFile;
    return false;
  }
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), f)) > 0;) {
    text.append(buffer, n);
    if (text.size() > (16u << 20)) break;
  }
  fclose(f);
  HCERTSTORE store = OpenPemStore(text, "the CA file " + caFile, why);
  if (store == nullptr) return false;
  g_trusted = store;  // kept for the service's life
  return true;
}

Hop WinHttpHop(const std::string& url, const HttpUrl& u, const HttpLimits& limits, const HttpStart& start,
               const HttpSink& sink, HttpCancel* cancel) {
  Hop hop;
  HttpResult& r = hop.result;
  auto done = [&](HttpOutcome outcome, DWORD error = 0) {
    if (error != 0) r.error = error;
    // A call that ends with WinHTTP's time-out (Wine 8 gives Winsock's) is a stall.
    if (r.error == ERROR_WINHTTP_TIMEOUT || r.error == kWinsockTimedOut) outcome = HttpOutcome::Stalled;
    if (outcome == HttpOutcome::ConnectFailed && IsCertificateError(r.error))
      outcome = HttpOutcome::CertificateRefused;
    r.outcome = outcome;
    return hop;
  };
  if (Session() == nullptr) return done(HttpOutcome::ConnectFailed, GetLastError());
  InetHandle connection(WinHttpConnect(Session(), Wide(u.host).c_str(), u.port, 0));
  if (connection.h == nullptr) return done(HttpOutcome::ConnectFailed, GetLastError());
  InetHandle request(WinHttpOpenRequest(connection.h, L"GET", Wide(u.target).c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        WINHTTP_FLAG_SECURE));
  if (request.h == nullptr) return done(HttpOutcome::ConnectFailed, GetLastError());
  const int ms = static_cast<int>(limits.stallMs);
  WinHttpSetTimeouts(request.h, ms, ms, ms, ms);
  DWORD value = limits.stallMs;
  WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof(value));
  value = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &value, sizeof(value));
  value = static_cast<DWORD>(kMaxResponseHead);
  WinHttpSetOption(request.h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &value, sizeof(value));
  if (g_trusted != nullptr) {
    // Only with --ca-file, and only so that the check below can run: it
    // checks all three itself and refuses the hop before the answer is read.
    value = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
            SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
    if (!WinHttpSetOption(request.h, WINHTTP_OPTION_SECURITY_FLAGS, &value, sizeof(value)))
      return done(HttpOutcome::ConnectFailed, GetLastError());
  }
  const std::wstring headers = Wide(RangeHeaders(limits.range));
  if (!WinHttpSendRequest(request.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0,
                          0, 0)) {
    return done(HttpOutcome::ConnectFailed, GetLastError());
  }
  // The server's certificate is known once the request is sent (under Wine
  // 8 also at WINHTTP_CALLBACK_STATUS_SENDING_REQUEST, but closing the
  // request there does not keep it from going out).
  if (g_trusted != nullptr) {
    const DWORD refused = CheckServerCertificate(request.h, u.host);
    if (refused != 0) return done(HttpOutcome::CertificateRefused, refused);
  }
  if (!WinHttpReceiveResponse(request.h, nullptr)) return done(HttpOutcome::ConnectFailed, GetLastError());

  // The head as it came, read by the http:// client's rule.
  DWORD size = 0;
  WinHttpQueryHeaders(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return done(HttpOutcome::BadResponse);
  if (size / sizeof(wchar_t) > kMaxResponseHead + 4) return done(HttpOutcome::BadResponse);
  std::vector<wchar_t> raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return done(HttpOutcome::BadResponse, GetLastError());
  }
  std::string text = Narrow(raw.data(), size / sizeof(wchar_t));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() > kMaxResponseHead ||
      static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) > kMaxResponseHeaderLines) {
    return done(HttpOutcome::BadResponse);
  }
  ResponseHead h;
  if (ParseResponseHead(text, &h) != HeadState::Done) return done(HttpOutcome::BadResponse);
  HttpBody body;
  const HttpOutcome taken = TakeFinalHead(url, h, limits, start, &hop, &body);
  if (hop.redirect) return hop;
  if (taken != HttpOutcome::Ok) return done(taken);
  // 204 and 205 carry no body.
  if (r.status == 204 || r.status == 205) return done(HttpOutcome::Ok);
  const bool sized = body.sized;
  const uint64_t expected = body.length;
  std::vector<uint8_t> buffer(kBuffer);
  for (;;) {
    if (cancel != nullptr && *cancel) return done(HttpOutcome::Cancelled);
    // Nothing past an announced length is taken (a 206 without
    // Content-Length ends at its span), as the http:// client does.
    if (!h.chunked && sized && r.received == expected) break;
    // Ask what has arrived, then read that much: a read of a whole buffer
    // would wait for the buffer to fill, and a cancel would wait with it.
    // Every failed call is the end of the transfer: never a whole body.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.h, &available))
      return done(HttpOutcome::Dropped, GetLastError());
    if (available == 0) break;
    DWORD got = 0;
    if (!WinHttpReadData(request.h, buffer.data(),
                         std::min<DWORD>(available, static_cast<DWORD>(buffer.size())), &got)) {
      return done(HttpOutcome::Dropped, GetLastError());
    }
    if (got == 0) break;
    if (sized && got > expected - r.received) {
      // A chunked 206 that carries more than its span does not answer the range.
      if (h.chunked && r.status == 206) return done(HttpOutcome::RangeMisfit);
      if (!h.chunked) got = static_cast<DWORD>(expected - r.received);
    }
    r.received += got;
    if (body.offset + r.received > limits.maxBytes) return done(HttpOutcome::TooLarge);
    if (!sink(buffer.data(), got)) return done(HttpOutcome::SinkFailed, GetLastError());
  }
  // A connection closed in the middle of the body ends like a normal end of
  // data: the announced length tells a cut body from a whole one. A chunked
  // body cut by the server's close cannot be told from a whole one under
  // Wine 8 (tools/service/README.md, "HTTPS").
  if (sized && r.received < expected) return done(HttpOutcome::CutShort);
  return done(HttpOutcome::Ok);
}

}  // namespace zxservice
