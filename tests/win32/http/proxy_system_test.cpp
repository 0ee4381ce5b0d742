// The user's system proxy settings (tools/service/http/proxy_config_win32.h)
// read from the registry, with HKEY_CURRENT_USER a key of the test's own
// (rig::HostEnvironment).
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "rig/host_fixture.h"
#include "service/http/proxy_config_win32.h"

namespace {

using namespace zxservice;

constexpr char kInternetSettings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class HttpSystemProxy : public ::testing::Test {
 protected:
  void Set(const char* name, const std::string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
  }
  void Enable(DWORD on) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof(on));
    RegCloseKey(key);
  }
  rig::HostEnvironment env;  // HKEY_CURRENT_USER of the test's own
};

TEST_F(HttpSystemProxy, ReadsTheProxyTheUserHasSet) {
  bool autoConfig = true;
  EXPECT_FALSE(ReadSystemProxyConfig(&autoConfig).http.set());  // no key
  EXPECT_FALSE(autoConfig);
  Set("ProxyServer", "http=127.0.0.1:3128;https=127.0.0.1:3129");
  Set("ProxyOverride", "<local>;*.intranet.example");
  EXPECT_FALSE(ReadSystemProxyConfig(&autoConfig).http.set());  // set, not enabled
  Enable(1);
  const ProxyConfig config = ReadSystemProxyConfig(&autoConfig);
  EXPECT_EQ(config.http.host, "127.0.0.1");
  EXPECT_EQ(config.http.port, 3128);
  EXPECT_EQ(config.https.port, 3129);
  EXPECT_TRUE(config.bypass.Bypasses("printer", 80));
  EXPECT_TRUE(config.bypass.Bypasses("a.intranet.example", 443));
  EXPECT_FALSE(config.bypass.Bypasses("files.example", 80));
  EXPECT_FALSE(autoConfig);
  Set("AutoConfigURL", "http://wpad.example/proxy.pac");
  ReadSystemProxyConfig(&autoConfig);
  EXPECT_TRUE(autoConfig);
}

}  // namespace
