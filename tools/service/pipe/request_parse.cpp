#include "service/pipe/request_parse.h"

#include <cstring>

#include "api/local_name.h"
#include "service/http/url_encode.h"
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

}  // namespace zxservice
