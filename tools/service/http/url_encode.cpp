#include "service/http/url_encode.h"

#include <algorithm>

#include "service/request_parse.h"

namespace zxservice {
namespace {

constexpr size_t kMaxLeafName = 100;

bool IsSafeAscii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// A code point outside ASCII that a file name may show as it is.
bool IsShownAsItIs(char32_t c) {
  if (c <= 0xA0 || c == 0xAD || (c & 0xFFFE) == 0xFFFE) return false;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F))
    return false;
  if (c == 0x3000 || c == 0xFEFF || (c >= 0xFDD0 && c <= 0xFDEF) || (c >= 0xFFF0 && c <= 0xFFFF))
    return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || (c >= 0xE0000 && c <= 0xE0FFF)) return false;
  return true;
}

// The length of the UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t Utf8SequenceAt(const std::string& s, size_t at, char32_t* point) {
  const unsigned char b = static_cast<unsigned char>(s[at]);
  const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  std::u32string points;
  if (at + length > s.size() || !Utf8CodePoints(s.substr(at, length), &points) || points.size() != 1)
    return 0;
  *point = points[0];
  return length;
}

}  // namespace

std::string AsciiLowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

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
  const size_t at = authority.rfind('@');
  const std::string user = at == std::string::npos ? "" : authority.substr(0, at + 1);
  std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
  std::string host = hostPort, port;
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
  for (const char c : decoded) plain = plain && static_cast<unsigned char>(c) < 0x80;
  std::string ascii = PercentEncodeRequestBytes(host);  // controls and spaces: refused later
  if (!plain && !HostToAscii(mapHost != nullptr ? mapHost(decoded) : decoded, &ascii, error))
    return false;
  *out = url.substr(0, start) + PercentEncodeRequestBytes(user) + ascii +
         PercentEncodeRequestBytes(port) + PercentEncodeRequestBytes(url.substr(end));
  return true;
}

std::string DecodedLeafName(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = path.find("://");
  if (scheme != std::string::npos) {
    const size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? std::string() : path.substr(slash);
  }
  const std::string decoded = PercentDecoded(path.substr(path.rfind('/') + 1));
  std::string name;
  for (size_t i = 0; i < decoded.size();) {
    const char c = decoded[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (!(name.empty() && c == '.')) name += IsSafeAscii(c) ? c : '_';
      ++i;
      continue;
    }
    char32_t point = 0;
    const size_t length = Utf8SequenceAt(decoded, i, &point);
    const std::string piece = length > 0 && IsShownAsItIs(point) ? decoded.substr(i, length) : "_";
    if (name.size() + piece.size() > kMaxLeafName) break;
    name += piece;
    i += length > 0 ? length : 1;
  }
  if (name.size() > kMaxLeafName) name.resize(kMaxLeafName);
  if (name.empty() || IsDeviceComponent(decoded) || IsDeviceComponent(name)) return std::string();
  return name;
}

}  // namespace zxservice
