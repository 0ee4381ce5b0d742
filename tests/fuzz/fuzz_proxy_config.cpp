// Random text through the proxy settings of the HTTP client
// (tools/service/http/proxy_config.h): a proxy URL that parses names a host
// and a port, and what a log may show of it does not depend on its
// password; its Basic credentials are Base64, and Base64 decodes what it
// encoded; a bypass list reads the same
// with a separator more, "*" goes around for every host; the system's
// settings never name an unset proxy; the proxy's answer to a CONNECT reads
// the same fed whole or byte by byte, and never takes more than given.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "service/http/base64.h"
#include "service/http/proxy_config.h"

namespace {

using namespace zxservice;

void CheckProxyUrl(const std::string& text) {
  ProxyServer p;
  std::string why;
  if (!ParseProxyUrl(text, &p, &why)) {
    ZX_FUZZ_FAIL_IF(why.empty());
    return;
  }
  ZX_FUZZ_FAIL_IF(p.host.empty() || p.port == 0);
  ProxyServer other = p;
  other.password = "x";
  ZX_FUZZ_FAIL_IF(ProxyDisplay(p) != ProxyDisplay(other));
  const std::string auth = ProxyAuthorization(p);
  if (p.user.empty()) {
    ZX_FUZZ_FAIL_IF(!auth.empty());
    return;
  }
  ZX_FUZZ_FAIL_IF(auth.compare(0, 6, "Basic ") != 0);
  const std::string b64 = auth.substr(6);
  ZX_FUZZ_FAIL_IF(b64.size() % 4 != 0 || b64.size() != (p.user.size() + 1 + p.password.size() + 2) / 3 * 4);
  for (const char c : b64) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '+' || c == '/' || c == '=';
    ZX_FUZZ_FAIL_IF(!alphabet);
  }
}

// Decoding what was encoded gives the bytes back; text that decodes is as
// long as the encoding of what it gave.
void CheckBase64(const std::string& bytes) {
  std::string back;
  ZX_FUZZ_FAIL_IF(!Base64Decoded(Base64Encoded(bytes), &back) || back != bytes);
  if (Base64Decoded(bytes, &back)) ZX_FUZZ_FAIL_IF(Base64Encoded(back).size() != bytes.size());
}

void CheckBypass(const std::string& list, const std::string& host, uint16_t port) {
  const ProxyBypass a = ProxyBypass::Parse(list);
  const ProxyBypass b = ProxyBypass::Parse(list + ",");
  ZX_FUZZ_FAIL_IF(a.Bypasses(host, port) != b.Bypasses(host, port));
  ZX_FUZZ_FAIL_IF(!ProxyBypass::Parse(list + ",*").Bypasses(host, port));
}

void CheckAnswer(const uint8_t* data, size_t size) {
  HeadReader whole, bytewise;
  size_t usedWhole = 0;
  const ConnectAnswer a = ReadConnectAnswer(&whole, data, size, &usedWhole);
  ZX_FUZZ_FAIL_IF(usedWhole > size);
  ConnectAnswer b = ConnectAnswer::NeedMore;
  size_t usedBytewise = 0;
  for (size_t i = 0; i < size && b == ConnectAnswer::NeedMore; ++i) {
    size_t used = 0;
    b = ReadConnectAnswer(&bytewise, data + i, 1, &used);
    usedBytewise += used;
  }
  ZX_FUZZ_FAIL_IF(a != b || usedWhole != usedBytewise);
  if (a == ConnectAnswer::Established) {
    const int status = whole.head().status;
    ZX_FUZZ_FAIL_IF(status < 200 || status > 299);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckProxyUrl(text);
  CheckBase64(text);
  // The list, then the host after a NUL, the port from the first two bytes.
  const size_t nul = text.find('\0');
  const std::string list = text.substr(0, nul);
  const std::string host = nul == std::string::npos ? "host.example" : text.substr(nul + 1);
  const uint16_t port = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 80;
  CheckBypass(list, host, port);
  const ProxyConfig system = SystemProxyConfig(true, list, host);
  ZX_FUZZ_FAIL_IF(system.http.set() && system.http.port == 0);
  ZX_FUZZ_FAIL_IF(system.https.set() && system.https.port == 0);
  CheckAnswer(data, size);
  return 0;
}
