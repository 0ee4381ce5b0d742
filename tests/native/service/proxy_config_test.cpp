// Proxies (tools/service/http/proxy_config.h): the proxy's URL and its
// credentials (never shown), the hosts that go around it, the system's
// settings, the route of a request, CONNECT and its answer.
#include <gtest/gtest.h>

#include <string>

#include "service/http/proxy_config.h"

namespace {

using namespace zxservice;

TEST(ServiceProxyUrl, ReadsHostPortAndCredentials) {
  ProxyServer p;
  std::string why;
  ASSERT_TRUE(ParseProxyUrl("http://proxy.example:3128", &p, &why)) << why;
  EXPECT_EQ(p.host, "proxy.example");
  EXPECT_EQ(p.port, 3128);
  EXPECT_TRUE(p.user.empty());
  ASSERT_TRUE(ParseProxyUrl("HTTP://al%40ice:p%3Ass@[::1]/", &p, &why)) << why;
  EXPECT_EQ(p.host, "::1");
  EXPECT_EQ(p.port, 80);
  EXPECT_EQ(p.user, "al@ice");
  EXPECT_EQ(p.password, "p:ss");
  ASSERT_TRUE(ParseProxyUrl("127.0.0.1:8080", &p, &why)) << why;  // no scheme: http://
  EXPECT_EQ(p.host, "127.0.0.1");
  EXPECT_EQ(p.port, 8080);
}

TEST(ServiceProxyUrl, RefusesWhatIsNoHttpProxyAndNeverSaysThePassword) {
  for (const char* bad : {"https://u:secret@proxy:443", "socks5://u:secret@proxy:1080",
                          "http://u:secret@proxy:8080/path", "http://u:secret@proxy:99999",
                          "http://u:secret@", "http://u:secret@proxy:8080?x", ""}) {
    ProxyServer p;
    std::string why;
    EXPECT_FALSE(ParseProxyUrl(bad, &p, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
    EXPECT_EQ(why.find("secret"), std::string::npos) << why;
  }
}

TEST(ServiceProxyUrl, ShowsTheProxyWithoutItsPassword) {
  ProxyServer p;
  std::string why;
  ASSERT_TRUE(ParseProxyUrl("http://alice:s3cr3t@proxy:8080", &p, &why));
  EXPECT_EQ(ProxyDisplay(p), "http://alice:***@proxy:8080");
  // RFC 7617's example.
  ASSERT_TRUE(ParseProxyUrl("http://Aladdin:open%20sesame@proxy", &p, &why));
  EXPECT_EQ(ProxyAuthorization(p), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  ASSERT_TRUE(ParseProxyUrl("http://[::1]:3128", &p, &why));
  EXPECT_EQ(ProxyDisplay(p), "http://[::1]:3128");
  EXPECT_EQ(ProxyAuthorization(p), "");
}

struct BypassCase {
  const char* label;
  const char* list;
  const char* host;
  uint16_t port;
  bool bypasses;
};
class ServiceProxyBypass : public ::testing::TestWithParam<BypassCase> {};
TEST_P(ServiceProxyBypass, GoesAroundTheProxyOnlyForWhatTheListNames) {
  const BypassCase& c = GetParam();
  EXPECT_EQ(ProxyBypass::Parse(c.list).Bypasses(c.host, c.port), c.bypasses)
      << "list \"" << c.list << "\", host " << c.host << ":" << c.port;
}
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceProxyBypass,
    ::testing::Values(
        BypassCase{"star", "*", "anything.example", 80, true},
        BypassCase{"empty_list", "", "a.example", 80, false},
        BypassCase{"name_itself", "example.com", "Example.COM", 80, true},
        BypassCase{"name_below", "example.com", "www.example.com", 80, true},
        BypassCase{"name_other", "example.com", "notexample.com", 80, false},
        BypassCase{"dot_name_itself", ".example.com", "example.com", 80, true},
        BypassCase{"dot_name_below", ".example.com", "a.b.example.com", 80, true},
        BypassCase{"final_dots", "example.com.", "www.example.com.", 80, true},
        BypassCase{"pattern_below", "*.example.com", "a.example.com", 80, true},
        BypassCase{"pattern_not_itself", "*.example.com", "example.com", 80, false},
        BypassCase{"pattern_address", "192.168.*", "192.168.4.5", 80, true},
        BypassCase{"pattern_other", "192.168.*", "10.168.4.5", 80, false},
        BypassCase{"local_plain_name", "<local>", "intranet", 80, true},
        BypassCase{"local_not_dotted", "<local>", "intranet.example", 80, false},
        BypassCase{"local_not_address", "<local>", "::1", 80, false},
        BypassCase{"ipv4", "127.0.0.1", "127.0.0.1", 8080, true},
        BypassCase{"ipv4_other", "127.0.0.1", "127.0.0.2", 8080, false},
        BypassCase{"ipv4_not_a_name", "127.0.0.1", "127.0.0.1.example", 80, false},
        BypassCase{"ipv6", "::1", "0:0:0:0:0:0:0:1", 80, true},
        BypassCase{"ipv6_brackets", "[::1]", "::1", 80, true},
        BypassCase{"block", "10.0.0.0/8", "10.200.3.4", 80, true},
        BypassCase{"block_outside", "10.0.0.0/8", "11.0.0.1", 80, false},
        BypassCase{"block_odd_bits", "192.168.0.0/23", "192.168.1.7", 80, true},
        BypassCase{"block_odd_bits_outside", "192.168.0.0/23", "192.168.2.7", 80, false},
        BypassCase{"block_ipv6", "fd00::/8", "fd12::1", 80, true},
        BypassCase{"block_zero", "0.0.0.0/0", "8.8.8.8", 80, true},
        BypassCase{"name_port", "example.com:8080", "example.com", 8080, true},
        BypassCase{"name_other_port", "example.com:8080", "example.com", 80, false},
        BypassCase{"ipv6_port", "[::1]:8080", "::1", 8080, true},
        BypassCase{"ipv6_other_port", "[::1]:8080", "::1", 80, false},
        BypassCase{"several", " a.example , b.example;c.example ", "x.b.example", 80, true},
        BypassCase{"bad_entries_ignored", "exa mple, 1.2.3.4/33, [::1, ok.example", "ok.example", 80, true}),
    [](const ::testing::TestParamInfo<BypassCase>& p) { return std::string(p.param.label); });

TEST(ServiceProxyBypass, CountsTheEntriesItIgnores) {
  EXPECT_EQ(ProxyBypass::Parse("exa mple, 1.2.3.4/33, [::1, host:0, ok.example,,").ignored(), 4u);
  EXPECT_TRUE(ProxyBypass::Parse(" , ;").empty());
}

TEST(ServiceProxySystem, ReadsTheSystemsSettings) {
  ProxyConfig all = SystemProxyConfig(true, "proxy:3128", "<local>;*.corp.example");
  EXPECT_EQ(all.http.host, "proxy");
  EXPECT_EQ(all.https.port, 3128);
  EXPECT_TRUE(all.bypass.Bypasses("intranet", 80));
  EXPECT_TRUE(all.bypass.Bypasses("a.corp.example", 443));
  ProxyConfig each = SystemProxyConfig(true, "http=web:80;https=http://tls:8443;ftp=f:21;socks=s:1080", "");
  EXPECT_EQ(each.http.host, "web");
  EXPECT_EQ(each.https.host, "tls");
  EXPECT_EQ(each.https.port, 8443);
  ProxyConfig onlyHttps = SystemProxyConfig(true, "https=tls:8443", "");
  EXPECT_FALSE(onlyHttps.http.set());
  EXPECT_TRUE(onlyHttps.https.set());
  EXPECT_FALSE(SystemProxyConfig(false, "proxy:3128", "").http.set());
  EXPECT_FALSE(SystemProxyConfig(true, "", "").https.set());
}

TEST(ServiceProxyRoute, ForwardsHttpTunnelsHttpsAndGoesAroundWhatTheListNames) {
  ProxyConfig config;
  std::string why;
  ASSERT_TRUE(ParseProxyUrl("http://127.0.0.1:3128", &config.http, &why));
  config.https = config.http;
  config.bypass = ProxyBypass::Parse("direct.example");
  HttpUrl u;
  ASSERT_TRUE(ParseHttpUrl("http://files.example/a/b.bin?x=1", &u));
  ProxyRoute r = RouteFor(config, u);
  EXPECT_FALSE(r.direct);
  EXPECT_FALSE(r.tunnel);
  EXPECT_EQ(r.proxy.port, 3128);
  EXPECT_EQ(r.requestTarget, "http://files.example/a/b.bin?x=1");
  ASSERT_TRUE(ParseHttpUrl("http://[::1]:8080/x", &u));
  EXPECT_EQ(RouteFor(config, u).requestTarget, "http://[::1]:8080/x");
  ASSERT_TRUE(ParseHttpUrl("https://files.example/a", &u));
  r = RouteFor(config, u);
  EXPECT_FALSE(r.direct);
  EXPECT_TRUE(r.tunnel);
  EXPECT_EQ(r.requestTarget, "/a");
  ASSERT_TRUE(ParseHttpUrl("https://www.direct.example/a", &u));
  r = RouteFor(config, u);
  EXPECT_TRUE(r.direct);
  EXPECT_EQ(r.requestTarget, "/a");
  ASSERT_TRUE(ParseHttpUrl("http://files.example/a", &u));
  EXPECT_TRUE(RouteFor(ProxyConfig(), u).direct);
}

TEST(ServiceProxyConnect, AsksForATunnelWithTheCredentials) {
  ProxyServer p;
  std::string why;
  ASSERT_TRUE(ParseProxyUrl("http://127.0.0.1:3128", &p, &why));
  EXPECT_EQ(ConnectRequest("files.example", 443, p),
            "CONNECT files.example:443 HTTP/1.1\r\nHost: files.example:443\r\n\r\n");
  ASSERT_TRUE(ParseProxyUrl("http://Aladdin:open%20sesame@127.0.0.1:3128", &p, &why));
  EXPECT_EQ(ConnectRequest("::1", 8443, p),
            "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

struct AnswerCase {
  const char* label;
  std::string bytes;
  ConnectAnswer answer;
  size_t used;
};
class ServiceProxyAnswer : public ::testing::TestWithParam<AnswerCase> {};
TEST_P(ServiceProxyAnswer, ReadsTheAnswerWholeOrByteByByte) {
  const AnswerCase& c = GetParam();
  const uint8_t* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
  HeadReader whole;
  size_t used = 0;
  EXPECT_EQ(ReadConnectAnswer(&whole, data, c.bytes.size(), &used), c.answer);
  EXPECT_EQ(used, c.used);
  HeadReader pieces;
  ConnectAnswer last = ConnectAnswer::NeedMore;
  size_t taken = 0;
  for (size_t i = 0; i < c.bytes.size() && last == ConnectAnswer::NeedMore; ++i) {
    last = ReadConnectAnswer(&pieces, data + i, 1, &used);
    taken += used;
  }
  EXPECT_EQ(last, c.answer);
  EXPECT_EQ(taken, c.used);
}
const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceProxyAnswer,
    ::testing::Values(
        AnswerCase{"established", kEstablished, ConnectAnswer::Established, kEstablished.size()},
        AnswerCase{"established_then_tls", kEstablished + "\x16\x03\x03", ConnectAnswer::Established, kEstablished.size()},
        AnswerCase{"http_1_0", "HTTP/1.0 200 OK\r\nProxy-Agent: p\r\n\r\n", ConnectAnswer::Established, 35},
        AnswerCase{"auth", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n",
                   ConnectAnswer::AuthRequired, 102},
        AnswerCase{"refused", "HTTP/1.1 403 Forbidden\r\n\r\nno", ConnectAnswer::Refused, 26},
        AnswerCase{"half", "HTTP/1.1 200 Conn", ConnectAnswer::NeedMore, 17},
        AnswerCase{"not_http", "SSH-2.0-x\r\n\r\n", ConnectAnswer::Malformed, 13}),
    [](const ::testing::TestParamInfo<AnswerCase>& p) { return std::string(p.param.label); });

}  // namespace
