// HTTP proxies as pure code: the proxy of `--proxy URL` or of the user's
// system settings (read by proxy_config_win32.cpp), the hosts that go
// around it (`--no-proxy LIST`, the system's bypass list), the route of a
// request (direct; through the proxy with the absolute URL for http://; a
// CONNECT tunnel for https://), the CONNECT request and the reading of its
// answer (with the response head reader of http_response.h), and the
// proxy's Basic credentials, which no text for a log ever shows.
// Unit-tested and fuzzed natively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/http/http_response.h"

namespace zxservice {

struct ProxyServer {
  std::string host;  // a name or an address, IPv6 without brackets; empty: no proxy
  uint16_t port = 0;
  std::string user, password;  // percent-decoded; the password is never logged
  bool set() const { return !host.empty(); }
};

// A proxy's URL: "http://[USER[:PASSWORD]@]HOST[:PORT][/]" (scheme in any
// case; without one, http:// is meant), the port 80 when none is given,
// user and password percent-decoded. False, with the reason in *why (which
// never holds the password), for another scheme, a path, query or fragment,
// or a host or port ParseHttpUrl refuses.
bool ParseProxyUrl(const std::string& url, ProxyServer* out, std::string* why);

// The proxy as a log line may show it: "http://HOST:PORT", or
// "http://USER:***@HOST:PORT" with credentials. Never the password.
std::string ProxyDisplay(const ProxyServer& proxy);

// The value of Proxy-Authorization for the proxy's credentials: "Basic "
// and the Base64 of "USER:PASSWORD"; empty when it has no user.
std::string ProxyAuthorization(const ProxyServer& proxy);

// The hosts that go around the proxy.
class ProxyBypass {
 public:
  // Entries separated by "," or ";", blanks around each ignored, any case:
  //   "*"            every host
  //   "<local>"      a host name without a dot (the system settings' entry)
  //   "NAME", ".NAME"  that host and every host below it (a final dot ignored)
  //   "ADDRESS"      that IPv4 or IPv6 address (IPv6 with or without brackets)
  //   "ADDRESS/BITS" the addresses of that block ("10.0.0.0/8", "fd00::/8")
  //   an entry with another "*": a pattern in which "*" stands for any
  //                  characters, dots too ("*.example.com", "192.168.*")
  //   ENTRY:PORT ("[IPV6]:PORT" for an address): only for that port
  // An entry that is none of these is ignored and counted in ignored().
  static ProxyBypass Parse(const std::string& list);
  // True when a request to `host` (its ASCII form, IPv6 without brackets)
  // on `port` goes around the proxy.
  bool Bypasses(const std::string& host, uint16_t port) const;
  // The entries of `more` too.
  void Add(const ProxyBypass& more);
  size_t ignored() const { return ignored_; }
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    enum Kind { All, Local, Name, Pattern, Address } kind = All;
    std::string text;  // lower case: the name, or the pattern
    std::vector<uint8_t> address;
    unsigned bits = 0;  // of an address block
    uint16_t port = 0;  // 0: any
  };
  std::vector<Entry> entries_;
  size_t ignored_ = 0;
};

struct ProxyConfig {
  ProxyServer http, https;  // the proxy of each scheme; unset: direct
  ProxyBypass bypass;
};

// The system's settings as Windows keeps them for the user (Internet
// Settings: ProxyEnable, ProxyServer, ProxyOverride): "HOST:PORT" for
// every scheme, or "http=HOST:PORT;https=HOST:PORT" per scheme (each may
// start "http://"; other schemes' entries are ignored), and the bypass
// list. A proxy not enabled, or none that parses, is no proxy.
ProxyConfig SystemProxyConfig(bool enabled, const std::string& server, const std::string& bypass);

// How a request to a URL goes.
struct ProxyRoute {
  bool direct = true;
  ProxyServer proxy;  // when not direct: whom to connect to
  bool tunnel = false;        // https://: a CONNECT to the URL's host and port, then TLS in the tunnel
  std::string requestTarget;  // what the request line names: the absolute URL for http:// through
                              // the proxy, else the URL's target
};
ProxyRoute RouteFor(const ProxyConfig& config, const HttpUrl& url);

// "HOST:PORT" of a request line and its Host header (an IPv6 address in brackets).
std::string Authority(const std::string& host, uint16_t port);

// The CONNECT request for a tunnel to `host`:`port` through `proxy`, with
// its credentials when it has some.
std::string ConnectRequest(const std::string& host, uint16_t port, const ProxyServer& proxy);

enum class ConnectAnswer {
  NeedMore,
  Established,   // 2xx: the bytes after the head (`used` on) are the tunnel's
  AuthRequired,  // 407: the proxy wants (other) credentials
  Refused,       // another status
  Malformed,     // not an HTTP head, or one past the bounds
};
// Reads the proxy's answer to a CONNECT as its bytes arrive, with the
// response head reader; *used says how many of `data` were the head.
ConnectAnswer ReadConnectAnswer(HeadReader* reader, const uint8_t* data, size_t length,
                                size_t* used);

}  // namespace zxservice
