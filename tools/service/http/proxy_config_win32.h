// The user's system proxy settings (Win32): what Windows keeps for the
// user under Internet Settings in the registry, read into a ProxyConfig
// (proxy_config.h). The registry is read directly, so WinHTTP is not needed
// for it.
#pragma once

#include "service/http/proxy_config.h"

namespace zxservice {

// The settings of HKEY_CURRENT_USER\Software\Microsoft\Windows\
// CurrentVersion\Internet Settings: ProxyEnable, ProxyServer and
// ProxyOverride (SystemProxyConfig). *autoConfig says that the user has an
// automatic configuration script set (AutoConfigURL), which the service
// does not run: only the fixed proxy counts. No key or no values: no proxy.
ProxyConfig ReadSystemProxyConfig(bool* autoConfig);

}  // namespace zxservice
