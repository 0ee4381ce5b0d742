// URLs as people write them, made into what an HTTP request carries, as
// pure code: the bytes of a URL outside ASCII (its UTF-8, once the platform
// has read the host's ANSI code page: url_encode_win32.cpp) percent-encoded
// in the path and query, what is percent-encoded already left as it is, an
// international host name in its ASCII form (idna.h); and percent-decoding.
// Unit-tested and fuzzed natively.
#pragma once

#include <string>

#include "service/http/http_response.h"
#include "service/http/idna.h"

namespace zxservice {

// `text` with the ASCII letters in lower case.
std::string AsciiLowered(std::string text);

// `text` with each byte outside ASCII, each control and each space as
// "%XX" (upper-case hexadecimal); every other byte, "%" included, stays, so
// that what is percent-encoded already stays as it is and encoding twice
// changes nothing.
std::string PercentEncodeRequestBytes(const std::string& text);

// `text` with every "%XX" (two hexadecimal digits) replaced by its byte.
std::string PercentDecoded(const std::string& text);

// An http:// or https:// URL in UTF-8 (`utf8Url`) as the request sends it:
// the host through HostToAscii (a host of ASCII only stands as it is), the
// path and query through PercentEncodeRequestBytes, the fragment dropped;
// the scheme, a user part and the port as they stand. A URL of ASCII only
// comes back unchanged but for its fragment. False, with the host's reason
// in *error, when the host is refused; text without a scheme
// ("LETTERS://") is only percent-encoded.
// `mapHost`, when given, maps a host with characters outside ASCII first:
// the platform's NFC and lower case (url_encode_win32.h).
using HostMapper = std::string (*)(const std::string& utf8Host);
bool RequestUrl(const std::string& utf8Url, std::string* out, IdnaError* error,
                HostMapper mapHost = nullptr);

// A download's or a fetch's URL (UTF-8) as the request sends it
// (RequestUrl), parsed into *u. False, with a reason a person reads in
// *why, for what can never be fetched: another scheme than http and https,
// no host, a host no name can be, a port that is none, a control character.
bool PrepareRequestUrl(const std::string& utf8Url, HostMapper mapHost, std::string* request, HttpUrl* u,
                       std::string* why);

}  // namespace zxservice
