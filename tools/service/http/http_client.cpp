// HttpClient: each hop of a GET through the client of its scheme, the
// redirects followed by FollowRedirects (http_hop.h).
#include "service/http/http_client.h"

#include <windows.h>

#include "service/http/http_hop.h"
#include "service/http/http_winhttp.h"

namespace zxservice {

HttpClient::HttpClient() : https_(new HttpsContext) {}

HttpClient::~HttpClient() = default;

bool HttpClient::TrustCaFile(const std::string& caFile, std::string* why) {
  return https_->LoadCaFile(caFile, why);
}

HttpResult HttpClient::Get(const std::string& url, const HttpLimits& limits,
                           const HttpStart& start, const HttpSink& sink, HttpCancel* cancel) {
  return FollowRedirects(url, limits, cancel, [&](const std::string& current, const HttpUrl& u) {
    const HopRequest request{current, u, limits, start, sink, cancel};
    return u.https ? WinHttpHop(request, *https_) : SocketHop(request);
  });
}

HttpGetter HttpClient::Getter() {
  return [this](const std::string& url, const HttpLimits& limits, const HttpStart& start,
                const HttpSink& sink, HttpCancel* cancel) {
    return Get(url, limits, start, sink, cancel);
  };
}

}  // namespace zxservice
