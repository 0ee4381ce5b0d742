#include "service/http/proxy_config_win32.h"

#include <windows.h>

#include <vector>

namespace zxservice {
namespace {

constexpr char kInternetSettings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string Text(HKEY key, const char* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0 || size > 65536)
    return std::string();
  std::vector<char> value(size + 1, '\0');
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS)
    return std::string();
  return std::string(value.data());
}

DWORD Number(HKEY key, const char* name) {
  DWORD type = 0, value = 0, size = sizeof(value);
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return 0;
  return value;
}

}  // namespace

ProxyConfig ReadSystemProxyConfig(bool* autoConfig) {
  *autoConfig = false;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return ProxyConfig();
  *autoConfig = !Text(key, "AutoConfigURL").empty();
  const ProxyConfig config =
      SystemProxyConfig(Number(key, "ProxyEnable") != 0, Text(key, "ProxyServer"), Text(key, "ProxyOverride"));
  RegCloseKey(key);
  return config;
}

}  // namespace zxservice
