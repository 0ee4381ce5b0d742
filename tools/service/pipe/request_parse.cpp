#include "service/pipe/request_parse.h"

#include <cstring>

#include "api/local_name.h"
#include "service/http/hex_digit.h"
#include "wire/functions.h"
#include "wire/layouts.h"

namespace zxservice {
namespace {

bool PlainContentName(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '?' || c == '#' || c == '@') return false;
  }
  if (!StaysInContentFolder(name)) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find_first_of("\\/", start);
    if (IsDeviceComponent(name.substr(start, end - start))) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace

uint32_t RequestBodyLimit(int32_t function) {
  // Function 6 echoes its items: it takes what any request may carry.
  if (function == kFnConnectIo) return kMaxRequestBody;
  const wire::BodyLayout* layout = wire::RequestLayout(function);
  if (layout == nullptr || layout->itemCount == 0) return kMaxFixedBody;
  // Its fixed fields, the longest item it takes, the 4 trailing bytes.
  return layout->fixedSize() + kMaxUrlLength + (layout->trailer ? 4u : 0u);
}

std::string_view ItemView(const wire::Item& item) {
  return item.length == 0 ? std::string_view()
                          : std::string_view(reinterpret_cast<const char*>(item.bytes), item.length);
}

std::string ItemText(const wire::Item& item) {
  return std::string(ItemView(item));
}

bool StaysInContentFolder(const std::string& name) {
  return StaysInInstallDirectory(name.c_str());
}

bool ContentNameAllowed(const std::string& name) {
  if (!PlainContentName(name)) return false;
  const std::string decoded = PercentDecoded(name);
  return decoded == name || PlainContentName(decoded);
}

std::string PercentDecoded(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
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
  const size_t end = url.find_first_of("?#");
  const std::string path = url.substr(0, end);
  const size_t slash = path.find_last_of("/\\");
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  // With a scheme and no path ("http://host"), the last component is the host.
  if (HasUrlScheme(url) && path.find('/', path.find("://") + 3) == std::string::npos) leaf.clear();
  const bool device = IsDeviceComponent(leaf);
  for (char& c : leaf) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) c = '_';
  }
  leaf.erase(0, leaf.find_first_not_of('.'));
  if (leaf.size() > 100) leaf.resize(100);
  if (device || IsDeviceComponent(leaf)) leaf.clear();
  return leaf;
}

std::string CollisionName(const std::string& leaf, unsigned attempt) {
  if (attempt == 0) return leaf;
  const size_t dot = leaf.find_last_of('.');
  const std::string stem = dot == std::string::npos ? leaf : leaf.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : leaf.substr(dot);
  return stem + "-" + std::to_string(attempt) + ext;
}

}  // namespace zxservice
