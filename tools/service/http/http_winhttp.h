// https:// through WinHTTP: what the client keeps for the service's life,
// one WinHTTP session (opened at the first https:// hop) and the --ca-file
// certificates, and one hop (http_winhttp.cpp).
#pragma once

#include <mutex>
#include <string>

#include "service/http/http_hop.h"
#include "win32/net_guards.h"

namespace zxservice {

class HttpsContext {
 public:
  // Loads the certificates of `caFile` (PEM: one or more "BEGIN
  // CERTIFICATE" blocks), which https:// then trusts as roots besides the
  // system's store, with the service's own chain, validity and host-name
  // checks. An empty name: the system's store only, WinHTTP's checks as
  // they are. False, with the reason in *why, when the file cannot be read,
  // a block is malformed or it holds no certificate. Called once, before
  // any hop.
  bool LoadCaFile(const std::string& caFile, std::string* why);
  // The --ca-file certificates; null without the option.
  HCERTSTORE trusted() const { return trusted_.get(); }
  // The one session of the service (null when it cannot be opened);
  // WinHTTP handles may be used from any thread.
  HINTERNET Session();

 private:
  std::mutex sessionLock_;
  bool sessionTried_ = false;  // opened once, at the first https:// hop
  ScopedInternet session_;
  ScopedCertStore trusted_;
};

Hop WinHttpHop(const HopRequest& request, HttpsContext& https);

}  // namespace zxservice
