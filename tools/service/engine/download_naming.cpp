#include "service/engine/download_naming.h"

#include "api/local_name.h"
#include "service/http/idna.h"
#include "service/http/url_encode.h"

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

bool IsDeviceComponent(const std::string& name) {
  if (IsDeviceName(name.data(), name.data() + name.size())) return true;
  // CONIN$ and CONOUT$ are the console wherever Windows looks for them; the
  // part before the first dot, trailing spaces and dots removed, decides.
  std::string base = name.substr(0, name.find('.'));
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.pop_back();
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return base == "CONIN$" || base == "CONOUT$";
}

bool HasUrlScheme(const std::string& url) {
  size_t i = 0;
  while (i < url.size() && ((url[i] >= 'a' && url[i] <= 'z') || (url[i] >= 'A' && url[i] <= 'Z')))
    ++i;
  return i != 0 && url.compare(i, 3, "://") == 0;
}

std::string ResolveDownloadUrl(const std::string& urlPath, const std::string& name) {
  if (HasUrlScheme(name)) return name;
  if (urlPath.empty()) return std::string();
  return urlPath + name;
}

std::string DownloadLeafName(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = path.find("://");
  if (scheme != std::string::npos) {
    const size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? std::string() : path.substr(slash);
  }
  // "\" separates as "/" does: a server on Windows may take it so.
  const std::string decoded = PercentDecoded(path.substr(path.find_last_of("/\\") + 1));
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

std::string DownloadFileName(const std::string& url, const LocalName& local) {
  const std::string leaf = DownloadLeafName(url);
  if (leaf.empty() || !local) return leaf;
  const std::string name = local(leaf);
  if (name.empty() || name[0] == '.' || IsDeviceComponent(name)) return std::string();
  return name;
}

std::string CollisionName(const std::string& leaf, unsigned attempt) {
  if (attempt == 0) return leaf;
  const size_t dot = leaf.find_last_of('.');
  const std::string stem = dot == std::string::npos ? leaf : leaf.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : leaf.substr(dot);
  return stem + "-" + std::to_string(attempt) + ext;
}

}  // namespace zxservice
