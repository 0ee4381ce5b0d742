// URLs as people write them, made into what an HTTP request carries, as
// pure code: the bytes of a URL outside ASCII (its UTF-8, once the platform
// has read the host's ANSI code page: url_encode_win32.cpp) percent-encoded
// in the path and query, what is percent-encoded already left as it is, an
// international host name in its ASCII form (idna.h); and the file name a
// URL gives, decoded, for the download folder and the console. Unit-tested
// and fuzzed natively.
#pragma once

#include <string>

#include "service/http/idna.h"

namespace zxservice {

// `text` with the ASCII letters in lower case.
std::string AsciiLowered(std::string text);

// `text` with each byte outside ASCII, each control and each space as
// "%XX" (upper-case hexadecimal); every other byte, "%" included, stays, so
// that what is percent-encoded already stays as it is and encoding twice
// changes nothing.
std::string PercentEncodeRequestBytes(const std::string& text);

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

// The file name a URL gives, for the download folder and the console: its
// last path component without query or fragment, percent-decoded, in
// UTF-8. ASCII letters, digits, ".", "-" and "_" stay and every other ASCII
// byte becomes "_" (as names are made today); a character outside ASCII
// stays, except controls, spaces, invisible and direction marks (which make
// a name read other than it is), private use and noncharacters, which
// become "_", as does each byte that is not UTF-8. Leading dots are
// dropped and the name is cut to 100 bytes at a character's end. Empty
// when nothing is left or the name, as decoded or made safe, names a
// device.
std::string DecodedLeafName(const std::string& url);

}  // namespace zxservice
