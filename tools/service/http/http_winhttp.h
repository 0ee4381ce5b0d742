// https:// through WinHTTP: what the service sets up once, before any
// download or fetch (http_winhttp.cpp).
#pragma once

#include <string>

namespace zxservice {

// Loads the certificates of `caFile` (PEM: one or more "BEGIN CERTIFICATE"
// blocks), which https:// then trusts as roots besides the system's store,
// with the service's own chain, validity and host-name checks. An empty
// name: the system's store only, WinHTTP's checks as they are. False, with
// the reason in *why, when the file cannot be read, a block is malformed
// or it holds no certificate.
bool InitHttps(const std::string& caFile, std::string* why);

}  // namespace zxservice
