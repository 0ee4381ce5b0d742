#include "service/http/proxy_config.h"

#include <algorithm>

#include "service/http/base64.h"
#include "service/http/url_encode.h"
#include "service/http/tls_trust.h"

namespace zxservice {
namespace {

std::string Trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool PortNumber(const std::string& digits, uint16_t* port) {
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// `text` against `pattern`, in which "*" stands for any characters.
bool PatternMatches(const std::string& pattern, const std::string& text) {
  size_t p = 0, t = 0, star = std::string::npos, from = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      from = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++from;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool PlainName(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
      return false;
  }
  return true;
}

bool SameBlock(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, unsigned bits) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; bits > 0; ++i, bits = bits > 8 ? bits - 8 : 0) {
    const unsigned mask = bits >= 8 ? 0xFF : (0xFF00u >> bits) & 0xFF;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

bool ParseProxyUrl(const std::string& url, ProxyServer* out, std::string* why) {
  std::string text = Trimmed(url);
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos) {
    text = "http://" + text;
  } else if (AsciiLowered(text.substr(0, scheme)) != "http") {
    *why = "the proxy must be an http:// URL (other schemes are not supported)";
    return false;
  }
  const size_t start = text.find("://") + 3;
  const size_t end = text.find_first_of("/?#", start);
  if (end != std::string::npos && text.substr(end) != "/") {
    *why = "a proxy URL names the proxy only: no path, query or fragment";
    return false;
  }
  std::string authority = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  ProxyServer p;
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string userInfo = authority.substr(0, at);
    const size_t colon = userInfo.find(':');
    p.user = PercentDecoded(userInfo.substr(0, colon));
    if (colon != std::string::npos) p.password = PercentDecoded(userInfo.substr(colon + 1));
    authority.erase(0, at + 1);
  }
  HttpUrl u;
  if (authority.empty() || !ParseHttpUrl("http://" + authority + "/", &u)) {
    *why = "the proxy's host or port is not valid";
    return false;
  }
  p.host = u.host;
  p.port = u.port;
  *out = p;
  return true;
}

std::string ProxyDisplay(const ProxyServer& proxy) {
  const std::string user = proxy.user.empty() ? "" : PercentEncodeRequestBytes(proxy.user) + ":***@";
  return "http://" + user + Authority(proxy.host, proxy.port);
}

std::string ProxyAuthorization(const ProxyServer& proxy) {
  if (proxy.user.empty()) return std::string();
  return "Basic " + Base64Encoded(proxy.user + ":" + proxy.password);
}

void ProxyBypass::Add(const ProxyBypass& more) {
  entries_.insert(entries_.end(), more.entries_.begin(), more.entries_.end());
  ignored_ += more.ignored_;
}

ProxyBypass ProxyBypass::Parse(const std::string& list) {
  ProxyBypass bypass;
  size_t at = 0;
  while (at <= list.size()) {
    const size_t end = std::min(list.size(), list.find_first_of(",;", at));
    std::string entry = AsciiLowered(Trimmed(list.substr(at, end - at)));
    at = end + 1;
    if (entry.empty()) continue;
    Entry e;
    // The port: "[v6]:PORT", or "ENTRY:PORT" when ENTRY is not an IPv6 address.
    if (entry[0] == '[') {
      const size_t close = entry.find(']');
      const std::string rest = close == std::string::npos ? "" : entry.substr(close + 1);
      if (close == std::string::npos || (!rest.empty() && (rest[0] != ':' || !PortNumber(rest.substr(1), &e.port)))) {
        ++bypass.ignored_;
        continue;
      }
      entry = entry.substr(1, close - 1);
    } else {
      const size_t colon = entry.rfind(':');
      if (colon != std::string::npos && entry.find(':') == colon) {
        if (!PortNumber(entry.substr(colon + 1), &e.port)) {
          ++bypass.ignored_;
          continue;
        }
        entry.erase(colon);
      }
    }
    const size_t slash = entry.find('/');
    std::vector<uint8_t> address;
    if (entry == "*") {
      e.kind = Entry::All;
    } else if (entry == "<local>") {
      e.kind = Entry::Local;
    } else if (slash != std::string::npos) {
      uint16_t bits = 0;
      const std::string count = entry.substr(slash + 1);
      const bool zero = count == "0";
      if (!ParseIpAddress(entry.substr(0, slash), &address) || (!zero && !PortNumber(count, &bits)) ||
          bits > address.size() * 8) {
        ++bypass.ignored_;
        continue;
      }
      e.kind = Entry::Address;
      e.address = address;
      e.bits = bits;
    } else if (ParseIpAddress(entry, &address)) {
      e.kind = Entry::Address;
      e.address = address;
      e.bits = static_cast<unsigned>(address.size() * 8);
    } else if (entry.find('*') != std::string::npos) {
      e.kind = Entry::Pattern;
      e.text = entry;
    } else {
      while (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
      if (!entry.empty() && entry.back() == '.') entry.pop_back();
      if (!PlainName(entry)) {
        ++bypass.ignored_;
        continue;
      }
      e.kind = Entry::Name;
      e.text = entry;
    }
    bypass.entries_.push_back(e);
  }
  return bypass;
}

bool ProxyBypass::Bypasses(const std::string& host, uint16_t port) const {
  std::string h = AsciiLowered(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  std::vector<uint8_t> address;
  const bool isAddress = ParseIpAddress(h, &address);
  for (const Entry& e : entries_) {
    if (e.port != 0 && e.port != port) continue;
    switch (e.kind) {
      case Entry::All:
        return true;
      case Entry::Local:
        if (!isAddress && h.find('.') == std::string::npos) return true;
        break;
      case Entry::Name:
        if (!isAddress && (h == e.text || (h.size() > e.text.size() &&
                                           h.compare(h.size() - e.text.size(), e.text.size(), e.text) == 0 &&
                                           h[h.size() - e.text.size() - 1] == '.')))
          return true;
        break;
      case Entry::Pattern:
        if (PatternMatches(e.text, h)) return true;
        break;
      case Entry::Address:
        if (isAddress && SameBlock(address, e.address, e.bits)) return true;
        break;
    }
  }
  return false;
}

ProxyConfig SystemProxyConfig(bool enabled, const std::string& server, const std::string& bypass) {
  ProxyConfig config;
  if (!enabled) return config;
  size_t at = 0;
  while (at <= server.size()) {
    const size_t end = std::min(server.size(), server.find(';', at));
    const std::string entry = Trimmed(server.substr(at, end - at));
    at = end + 1;
    if (entry.empty()) continue;
    const size_t equals = entry.find('=');
    const std::string scheme = equals == std::string::npos ? "" : AsciiLowered(Trimmed(entry.substr(0, equals)));
    ProxyServer proxy;
    std::string why;
    if (!ParseProxyUrl(equals == std::string::npos ? entry : entry.substr(equals + 1), &proxy, &why))
      continue;
    if (scheme.empty() || scheme == "http") config.http = proxy;
    if (scheme.empty() || scheme == "https") config.https = proxy;
  }
  config.bypass = ProxyBypass::Parse(bypass);
  return config;
}

ProxyRoute RouteFor(const ProxyConfig& config, const HttpUrl& url) {
  ProxyRoute route;
  route.requestTarget = url.target;
  const ProxyServer& proxy = url.https ? config.https : config.http;
  if (!proxy.set() || config.bypass.Bypasses(url.host, url.port)) return route;
  route.direct = false;
  route.proxy = proxy;
  route.tunnel = url.https;
  if (!url.https) {
    const bool v6 = url.host.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + url.host + "]" : url.host;
    route.requestTarget = "http://" + (url.port == 80 ? host : Authority(url.host, url.port)) + url.target;
  }
  return route;
}

std::string Authority(const std::string& host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ConnectRequest(const std::string& host, uint16_t port, const ProxyServer& proxy) {
  const std::string authority = Authority(host, port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  const std::string credentials = ProxyAuthorization(proxy);
  if (!credentials.empty()) request += "Proxy-Authorization: " + credentials + "\r\n";
  return request + "\r\n";
}

ConnectAnswer ReadConnectAnswer(HeadReader* reader, const uint8_t* data, size_t length,
                                size_t* used) {
  switch (reader->Feed(data, length, used)) {
    case HeadState::NeedMore:
      return ConnectAnswer::NeedMore;
    case HeadState::Done: {
      const int status = reader->head().status;
      if (status >= 200 && status <= 299) return ConnectAnswer::Established;
      return status == 407 ? ConnectAnswer::AuthRequired : ConnectAnswer::Refused;
    }
    default:
      return ConnectAnswer::Malformed;
  }
}

}  // namespace zxservice
