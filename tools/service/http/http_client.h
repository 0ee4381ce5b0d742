// HTTP GET as the service does it, for the file fetches of functions 2 and
// 3 and for downloads. http:// goes through the service's own client over
// Winsock (http_socket.cpp), which bounds the response head
// (http_response.h), keeps its own stall clock and sees a cancel within a
// tenth of a second; https:// goes through WinHTTP (http_winhttp.cpp, no
// proxy) with its time-outs set to the stall timeout. Redirects are
// followed here for both (http_hop.h), at most kMaxRedirects, never from
// https:// to http://. Both read the body by one rule (body_reader.h).
#pragma once

#include <memory>
#include <string>

#include "service/http/http_get.h"

namespace zxservice {

class HttpsContext;

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // --ca-file: certificates https:// trusts besides the system's
  // (HttpsContext::LoadCaFile); before the first GET.
  bool TrustCaFile(const std::string& caFile, std::string* why);

  HttpResult Get(const std::string& url, const HttpLimits& limits, const HttpStart& start,
                 const HttpSink& sink, HttpCancel* cancel);
  // Get, as the engine and the fetches are given it (the client must
  // outlive them).
  HttpGetter Getter();

 private:
  std::unique_ptr<HttpsContext> https_;
};

}  // namespace zxservice
