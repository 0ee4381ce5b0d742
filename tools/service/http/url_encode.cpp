/*
 * Turns a URL as typed into the ASCII form a request can carry, and parses that form.
 * PrepareRequestUrl is the full path: it sorts out foreign schemes, refuses control characters,
 * has RequestUrl rewrite the URL, then parses the result and checks its host. RequestUrl alone
 * encodes but does not vet the host's ASCII characters, so the later check matters.
 */
#include "service/http/url_encode.h"

#include <algorithm>

#include "service/http/hex_digit.h"

namespace zxservice {

// Only A to Z change, whatever the locale, and UTF-8 bytes pass through untouched.
std::string AsciiLowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A "%" is copied as it is, so escapes already in the URL are not encoded twice. A space becomes
// "%20" and the two UTF-8 bytes of "é" become "%C3%A9".
std::string PercentEncodeRequestBytes(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool PrepareRequestUrl(const std::string& utf8Url, HostMapper mapHost, std::string* request, HttpUrl* u,
                       std::string* why) {
  // The scheme first: "ftp://..." is that, whatever its host.
  const size_t scheme = utf8Url.find("://");
  const std::string name = scheme == std::string::npos ? std::string() : AsciiLowered(utf8Url.substr(0, scheme));
  if (scheme != std::string::npos && name != "http" && name != "https")
    return ParseHttpUrl(utf8Url, u, why);
  for (const char c : utf8Url) {
    // This has to run before RequestUrl, which would turn a line feed into "%0A" and so hide it.
    // The cast keeps UTF-8 bytes from counting as negative where char is signed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      *why = "the URL holds a control character";
      return false;
    }
  }
  IdnaError refused = IdnaError::None;
  if (!RequestUrl(utf8Url, request, &refused, mapHost)) {
    *why = std::string("the URL's host is no host name: ") + IdnaErrorText(refused);
    return false;
  }
  if (!ParseHttpUrl(*request, u, why)) return false;
  // A name's letters, digits, "-", "_" and dots, or an address (":" of IPv6).
  for (const char c : u->host) {
    // RequestUrl leaves an ASCII host's escapes in place, so a "%" can still be here; it is not in
    // this set, and the host is refused.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.' || c == ':')) {
      *why = std::string("the URL's host is no host name: ") + IdnaErrorText(IdnaError::BadCharacter);
      return false;
    }
  }
  return true;
}

std::string PercentDecoded(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text. An incomplete or non-hex escape such as "%4" or "%zz"
    // is copied literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexDigitValue(text[i + 1]), low = HexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool RequestUrl(const std::string& utf8Url, std::string* out, IdnaError* error, HostMapper mapHost) {
  *error = IdnaError::None;
  const size_t scheme = utf8Url.find("://");
  std::string url = utf8Url.substr(0, utf8Url.find('#'));
  bool named = scheme != std::string::npos && scheme > 0 && scheme < url.size();
  for (size_t i = 0; named && i < scheme; ++i) {
    const char c = utf8Url[i];
    named = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  }
  if (!named) {
    *out = PercentEncodeRequestBytes(url);
    return true;
  }
  const size_t start = scheme + 3;
  const size_t end = std::min(url.size(), url.find_first_of("/?", start));
  std::string authority = url.substr(start, end - start);
  // The last "@" divides user from host, so an earlier "@" stays in the user part.
  const size_t at = authority.rfind('@');
  const std::string user = at == std::string::npos ? "" : authority.substr(0, at + 1);
  std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
  std::string host = hostPort, port;
  // A bracketed IPv6 host has colons of its own, so it is not split here: "[::1]:8080" stays whole
  // in `host`, and `port` stays empty.
  if (hostPort.empty() || hostPort[0] != '[') {
    const size_t colon = hostPort.rfind(':');
    if (colon != std::string::npos) {
      host = hostPort.substr(0, colon);
      port = hostPort.substr(colon);
    }
  }
  // A host of ASCII only, also once percent-decoded, stands as written;
  // another one is decoded and goes to its ASCII form.
  const std::string decoded = PercentDecoded(host);
  bool plain = true;
  // Testing the decoded host catches escaped names too: "b%C3%BCcher" is ASCII as written but not
  // once decoded.
  for (const char c : decoded) plain = plain && static_cast<unsigned char>(c) < 0x80;
  std::string ascii = PercentEncodeRequestBytes(host);  // controls and spaces: refused later
  // The mapper is optional and sees only hosts that are not ASCII. A failed conversion returns
  // before *out is written.
  if (!plain && !HostToAscii(mapHost != nullptr ? mapHost(decoded) : decoded, &ascii, error))
    return false;
  *out = url.substr(0, start) + PercentEncodeRequestBytes(user) + ascii +
         PercentEncodeRequestBytes(port) + PercentEncodeRequestBytes(url.substr(end));
  return true;
}

}  // namespace zxservice
