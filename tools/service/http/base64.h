// Base64 as pure code, in the standard alphabet ("+" and "/", padded with
// "="): the proxy's Basic credentials (proxy_config.h), the certificates of
// a PEM file (tls_trust.h), and the protected proxy password of the config
// file (service/proxy_password.h). Unit-tested and fuzzed natively.
#pragma once

#include <string>

namespace zxservice {

// `bytes` in Base64, padded to a whole number of 4-character groups.
std::string Base64Encoded(const std::string& bytes);

// The bytes of `text`, which must be Base64 in whole groups of 4, "=" only
// as the padding of the last; false for any other character (a blank or a
// line end too), a group cut short, or anything after the padding.
bool Base64Decoded(const std::string& text, std::string* bytes);

}  // namespace zxservice
