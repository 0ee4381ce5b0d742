#include "service/engine/download_naming.h"

#include "api/local_name.h"

namespace zxservice {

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
