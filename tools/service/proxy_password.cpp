#include "service/proxy_password.h"

#include <cstring>

#include "service/http/base64.h"

namespace zxservice {

std::string ProtectedPasswordLine(const std::string& blob) {
  return std::string("proxy-password = \"") + kProtectedPasswordPrefix + Base64Encoded(blob) + "\"";
}

bool ProtectedPasswordData(const std::string& value, std::string* blob, std::string* why) {
  const size_t prefix = strlen(kProtectedPasswordPrefix);
  if (value.compare(0, prefix, kProtectedPasswordPrefix) != 0) {
    *why = "only a password protected by zx_service.exe protect-password is taken (\"dpapi:...\", "
           "as it prints it), never one in clear";
    return false;
  }
  if (!Base64Decoded(value.substr(prefix), blob) || blob->empty()) {
    *why = "what follows \"dpapi:\" is not the Base64 protect-password prints: make the line again "
           "with zx_service.exe protect-password";
    return false;
  }
  return true;
}

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace zxservice
