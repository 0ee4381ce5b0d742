// https:// through WinHTTP (no proxy), its time-outs set to the stall
// timeout. The head is read raw and parsed by the same rule as the http://
// client's (http_response.h), and the body by the same reader
// (body_reader.h). With --ca-file the service checks the server's
// certificate itself: WinHTTP is told to let an unknown root, a name it
// cannot match (Wine's reads no IP entries) and the validity time through,
// and the hop checks the chain (to the system's roots or the file's), its
// validity times and the host name (cert_check.h) before it reads the answer.
#include "service/http/http_winhttp.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "service/http/body_reader.h"
#include "service/http/cert_check.h"
#include "win32/file_time.h"

namespace zxservice {
namespace {

// The most one read takes: WinHTTP hands on less (8 KiB at a time under Wine).
constexpr size_t kPiece = 64 * 1024;

// Wine 8's WinHTTP ends a call that timed out with Winsock's WSAETIMEDOUT
// rather than ERROR_WINHTTP_TIMEOUT.
constexpr DWORD kWinsockTimedOut = 10060;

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

// The service's own check of the server's certificate (--ca-file given,
// http/cert_check.h): 0 when it is trusted for `host`, else the WinHTTP
// error that says why (12045 no trusted root, 12037 a certificate of the
// chain out of its validity time, 12038 not for this host, 12169 no
// certificate or no chain to check).
DWORD CheckServerCertificate(HINTERNET request, const std::string& host, HCERTSTORE trusted) {
  ScopedCertificate cert;
  DWORD size = sizeof(PCCERT_CONTEXT);
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, cert.Receive(), &size) ||
      !cert.valid()) {
    return ERROR_WINHTTP_SECURE_INVALID_CERT;
  }
  return zxservice::CheckServerCertificate(cert.get(), trusted, host);
}

// One https:// hop: its connection and request handles, and the hop's
// result so far.
class WinHttpHopRun {
 public:
  WinHttpHopRun(const HopRequest& request, HttpsContext& https)
      : asked_(request), https_(https) {}

  Hop Run() {
    HINTERNET session = https_.Session();
    if (session == nullptr) return End(HttpOutcome::ConnectFailed, GetLastError());
    connection_.Reset(WinHttpConnect(session, Wide(asked_.u.host).c_str(), asked_.u.port, 0));
    if (!connection_.valid()) return End(HttpOutcome::ConnectFailed, GetLastError());
    request_.Reset(WinHttpOpenRequest(connection_.get(), L"GET", Wide(asked_.u.target).c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      WINHTTP_FLAG_SECURE));
    if (!request_.valid()) return End(HttpOutcome::ConnectFailed, GetLastError());
    if (!SetOptions()) return End(HttpOutcome::ConnectFailed, GetLastError());
    const std::wstring headers = Wide(RangeHeaders(asked_.limits.range));
    if (!WinHttpSendRequest(request_.get(),
                            headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA,
                            0, 0, 0)) {
      return End(HttpOutcome::ConnectFailed, GetLastError());
    }
    // The server's certificate is known once the request is sent (under Wine
    // 8 also at WINHTTP_CALLBACK_STATUS_SENDING_REQUEST, but closing the
    // request there does not keep it from going out).
    if (https_.trusted() != nullptr) {
      const DWORD refused = CheckServerCertificate(request_.get(), asked_.u.host, https_.trusted());
      if (refused != 0) return End(HttpOutcome::CertificateRefused, refused);
    }
    if (!WinHttpReceiveResponse(request_.get(), nullptr))
      return End(HttpOutcome::ConnectFailed, GetLastError());
    ResponseHead h;
    uint32_t headError = 0;
    if (!ReadHead(&h, &headError)) return End(HttpOutcome::BadResponse, headError);
    HttpBody body;
    const HttpOutcome taken = TakeFinalHead(asked_.url, h, asked_.limits, asked_.start, UnixNow(), &hop_, &body);
    if (taken == HttpOutcome::SinkFailed) hop_.result.error = GetLastError();
    if (hop_.redirect) return hop_;
    if (taken != HttpOutcome::Ok) return End(taken);
    // 204 and 205 carry no body.
    const uint32_t status = hop_.result.status;
    if (status == 204 || status == 205) return End(HttpOutcome::Ok);
    return ReadBody(body, h.chunked ? BodyCoding::Dechunked : BodyCoding::Plain);
  }

 private:
  Hop End(HttpOutcome outcome, DWORD error = 0) {
    HttpResult& r = hop_.result;
    if (error != 0) r.error = error;
    // A call that ends with WinHTTP's time-out (Wine 8 gives Winsock's) is a stall.
    if (r.error == ERROR_WINHTTP_TIMEOUT || r.error == kWinsockTimedOut) outcome = HttpOutcome::Stalled;
    if (outcome == HttpOutcome::ConnectFailed && IsCertificateError(r.error))
      outcome = HttpOutcome::CertificateRefused;
    r.outcome = outcome;
    return hop_;
  }

  // The time-outs, no redirects of WinHTTP's own, the head's bound, and
  // with --ca-file the checks the service does itself let through.
  bool SetOptions() {
    const int ms = static_cast<int>(asked_.limits.stallMs);
    WinHttpSetTimeouts(request_.get(), ms, ms, ms, ms);
    DWORD value = asked_.limits.stallMs;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof(value));
    value = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &value, sizeof(value));
    value = static_cast<DWORD>(kMaxResponseHead);
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &value, sizeof(value));
    if (https_.trusted() == nullptr) return true;
    // Only with --ca-file, and only so that the check of Run can happen: it
    // checks all three itself and refuses the hop before the answer is read.
    value = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
            SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
    return WinHttpSetOption(request_.get(), WINHTTP_OPTION_SECURITY_FLAGS, &value, sizeof(value)) != 0;
  }

  // The head as it came, read by the http:// client's rule; false (with
  // WinHTTP's error where it gave one) when it is not one this client takes.
  bool ReadHead(ResponseHead* head, uint32_t* error) {
    DWORD size = 0;
    WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
    if (size / sizeof(wchar_t) > kMaxResponseHead + 4) return false;
    std::vector<wchar_t> raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                             WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      *error = GetLastError();
      return false;
    }
    std::string text = Narrow(raw.data(), size / sizeof(wchar_t));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.size() > kMaxResponseHead ||
        static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) > kMaxResponseHeaderLines) {
      return false;
    }
    return ParseResponseHead(text, head) == HeadState::Done;
  }

  // Ask what has arrived, then read that much: a read of a whole buffer
  // would wait for the buffer to fill, and a cancel would wait with it.
  // Every failed call is the end of the transfer: never a whole body.
  Hop ReadBody(const HttpBody& body, BodyCoding coding) {
    BodyReader reader(body, coding, asked_.limits.maxBytes);
    std::vector<uint8_t> buffer(kPiece);
    for (;;) {
      if (asked_.cancel != nullptr && *asked_.cancel) return End(HttpOutcome::Cancelled);
      // Nothing past an announced length is taken (a 206 without
      // Content-Length ends at its span), as the http:// client does.
      if (reader.Whole()) break;
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(request_.get(), &available))
        return End(HttpOutcome::Dropped, GetLastError());
      if (available == 0) break;
      DWORD got = 0;
      if (!WinHttpReadData(request_.get(), buffer.data(),
                           std::min<DWORD>(available, static_cast<DWORD>(buffer.size())), &got)) {
        return End(HttpOutcome::Dropped, GetLastError());
      }
      if (got == 0) break;
      const BodyPiece piece = reader.Take(buffer.data(), got);
      hop_.result.received = reader.received();
      if (piece.outcome != HttpOutcome::Ok) return End(piece.outcome);
      if (!asked_.sink(piece.bytes, piece.length)) return End(HttpOutcome::SinkFailed, GetLastError());
    }
    // A connection closed in the middle of the body ends like a normal end
    // of data: the announced length tells a cut body from a whole one. A
    // chunked body cut by the server's close cannot be told from a whole one
    // under Wine 8 (tools/service/README.md, "HTTPS").
    return End(reader.AtEnd());
  }

  const HopRequest& asked_;  // what the hop is asked
  HttpsContext& https_;
  // In this order: the request goes before its connection.
  ScopedInternet connection_;
  ScopedInternet request_;
  Hop hop_;
};

}  // namespace

HINTERNET HttpsContext::Session() {
  std::lock_guard<std::mutex> hold(sessionLock_);
  if (!sessionTried_) {
    sessionTried_ = true;
    session_.Reset(WinHttpOpen(L"zx_service/1", WINHTTP_ACCESS_TYPE_NO_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  }
  return session_.get();
}

bool HttpsContext::LoadCaFile(const std::string& caFile, std::string* why) {
  if (caFile.empty()) return true;
  std::string text;
  {
    const ScopedFile f(fopen(caFile.c_str(), "rb"));
    if (f.get() == nullptr) {
      *why = "cannot read the CA file " + caFile;
      return false;
    }
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), f.get())) > 0;) {
      text.append(buffer, n);
      if (text.size() > (16u << 20)) break;
    }
  }
  ScopedCertStore store(OpenPemStore(text, "the CA file " + caFile, why));
  if (!store.valid()) return false;
  trusted_ = std::move(store);  // kept for the service's life
  return true;
}

Hop WinHttpHop(const HopRequest& request, HttpsContext& https) {
  return WinHttpHopRun(request, https).Run();
}

}  // namespace zxservice
