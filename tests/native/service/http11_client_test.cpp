// The service's HTTP/1.1 client (tools/service/http/http11_client.h),
// natively, on the scripted web of the engine's rig (engine_rig.h): what
// goes to a proxy and through its tunnel, what a TLS end without its
// close_notify means, which answers keep their connection, the one try on
// a new connection, URLs of a redirect outside ASCII.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_rig.h"
#include "service/http/http11_client.h"

namespace {

using namespace zxservice;
using namespace enginerig;

// A GET of `url` through `web`'s client: the outcome, its body in *body.
HttpResult Get(ScriptedWeb& web, const std::string& url, std::string* body = nullptr) {
  HttpLimits limits;
  limits.maxBytes = UINT64_MAX;
  std::string got;
  const HttpResult r = web.Getter()(
      url, limits, [](const HttpBody&) { return true; },
      [&](const uint8_t* bytes, size_t length) {
        got.append(reinterpret_cast<const char*>(bytes), length);
        return true;
      },
      nullptr);
  if (body != nullptr) *body = got;
  return r;
}

ClientSettings Proxied(const std::string& proxyUrl, const std::string& bypass = std::string()) {
  ClientSettings settings;
  std::string why;
  EXPECT_TRUE(ParseProxyUrl(proxyUrl, &settings.proxy.http, &why)) << why;
  settings.proxy.https = settings.proxy.http;
  settings.proxy.bypass = ProxyBypass::Parse(bypass);
  return settings;
}

TEST(ServiceHttpClientProxy, ForwardsHttpWithTheAbsoluteUrlAndCredentialsOnOneConnection) {
  ScriptedWeb web;
  web.Getter(nullptr, Proxied("http://user:pa%3Ass@proxy.example:3128"));
  web.Serve("http://h.example/a.bin", {Ok("a")});
  web.Serve("http://other.example:8080/b.bin", {Ok("b")});
  std::string body;
  EXPECT_EQ(Get(web, "http://h.example/a.bin", &body).outcome, HttpOutcome::Ok);
  EXPECT_EQ(body, "a");
  EXPECT_EQ(Get(web, "http://other.example:8080/b.bin").outcome, HttpOutcome::Ok);
  const std::vector<Request> asked = web.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].connectedTo, "proxy.example:3128");
  EXPECT_EQ(asked[0].target, "http://h.example/a.bin");
  EXPECT_EQ(asked[0].proxyAuthorization, "Basic dXNlcjpwYTpzcw==");  // user:pa:ss
  EXPECT_EQ(asked[1].target, "http://other.example:8080/b.bin");
  // A forwarding proxy's connection serves any http:// server behind it.
  EXPECT_EQ(asked[1].connection, asked[0].connection);
}

TEST(ServiceHttpClientProxy, TunnelsHttpsThroughConnectAndSendsTheCredentialsOnlyThere) {
  ScriptedWeb web;
  web.Getter(nullptr, Proxied("http://user:secret@127.0.0.1:3128"));
  web.Serve("https://h.example/s.bin", {Ok("secret body")});
  std::string body;
  EXPECT_EQ(Get(web, "https://h.example/s.bin", &body).outcome, HttpOutcome::Ok);
  EXPECT_EQ(body, "secret body");
  const std::vector<Request> asked = web.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].url, "CONNECT h.example:443");
  EXPECT_EQ(asked[0].connectedTo, "127.0.0.1:3128");
  EXPECT_EQ(asked[0].proxyAuthorization, "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(asked[1].target, "/s.bin");
  EXPECT_EQ(asked[1].proxyAuthorization, "");
  EXPECT_EQ(asked[1].connection, asked[0].connection);
}

TEST(ServiceHttpClientProxy, AProxysRefusalOfTheTunnelIsTheAnswer) {
  ScriptedWeb web;
  web.Getter(nullptr, Proxied("http://127.0.0.1:3128"));
  web.Serve("CONNECT h.example:443", {Status(407, "Proxy-Authenticate: Basic realm=\"p\"")});
  const HttpResult r = Get(web, "https://h.example/s.bin");
  EXPECT_EQ(r.outcome, HttpOutcome::Status);
  EXPECT_EQ(r.status, 407u);
  EXPECT_EQ(web.Requests().size(), 1u);  // nothing went to the server
}

TEST(ServiceHttpClientProxy, HostsOfTheBypassListGoDirect) {
  ScriptedWeb web;
  web.Getter(nullptr, Proxied("http://127.0.0.1:3128", "*.intranet.example, 10.0.0.0/8"));
  Get(web, "http://files.intranet.example/a");
  Get(web, "http://10.1.2.3:81/b");
  Get(web, "http://elsewhere.example/c");
  const std::vector<Request> asked = web.Requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].connectedTo, "files.intranet.example:80");
  EXPECT_EQ(asked[0].target, "/a");
  EXPECT_EQ(asked[1].connectedTo, "10.1.2.3:81");
  EXPECT_EQ(asked[2].connectedTo, "127.0.0.1:3128");
}

struct EndCase {
  const char* label;
  Answer answer;
  HttpOutcome outcome;
};
Answer Unsized(const std::string& body) {
  Answer a;
  a.head = "HTTP/1.1 200 OK";
  a.body = body;
  return a;
}
Answer Chunked(const std::string& chunks) {
  Answer a;
  a.head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked";
  a.body = chunks;
  return a;
}
class ServiceHttpClientTlsEnd : public ::testing::TestWithParam<EndCase> {};
TEST_P(ServiceHttpClientTlsEnd, IsWholeOnlyWithItsLengthLastChunkOrCloseNotify) {
  ScriptedWeb web;
  web.Serve("https://h/f", {GetParam().answer});
  EXPECT_EQ(Get(web, "https://h/f").outcome, GetParam().outcome);
}
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceHttpClientTlsEnd,
    ::testing::Values(
        EndCase{"LengthCutWithoutNotify", Ended(Ok("0123456789"), Answer::End::kTlsCut, 4), HttpOutcome::CutShort},
        EndCase{"LengthCutWithNotify", Ended(Ok("0123456789"), Answer::End::kCut, 4), HttpOutcome::CutShort},
        EndCase{"ChunkedCutWithoutNotify", Ended(Chunked("a\r\n0123456789\r\n0\r\n\r\n"), Answer::End::kTlsCut, 9),
                HttpOutcome::CutShort},
        EndCase{"ChunkedCutAtAChunksEnd", Ended(Chunked("a\r\n0123456789\r\n0\r\n\r\n"), Answer::End::kCut, 15),
                HttpOutcome::CutShort},
        EndCase{"UnsizedWithoutNotify", Ended(Unsized("0123456789"), Answer::End::kTlsCut, 10), HttpOutcome::CutShort},
        EndCase{"UnsizedWithNotify", Unsized("0123456789"), HttpOutcome::Ok},
        EndCase{"LengthReachedThenCut", Ended(Ok("0123456789"), Answer::End::kTlsCut, 10), HttpOutcome::Ok}),
    [](const ::testing::TestParamInfo<EndCase>& p) { return std::string(p.param.label); });

TEST(ServiceHttpClientPool, BytesAfterTheBodyCostTheConnection) {
  ScriptedWeb web;
  Answer over = Ok("data");
  over.body = "dataXX";  // more than its Content-Length
  web.Serve("http://h/a", {over});
  web.Serve("http://h/b", {Ok("b")});
  std::string body;
  EXPECT_EQ(Get(web, "http://h/a", &body).outcome, HttpOutcome::Ok);
  EXPECT_EQ(body, "data");
  EXPECT_EQ(Get(web, "http://h/b").outcome, HttpOutcome::Ok);
  EXPECT_EQ(web.connections(), 2u);
}

TEST(ServiceHttpClientPool, TriesANewConnectionOnceOnly) {
  ScriptedWeb web;
  web.Serve("http://h/a", {Ok("a")});
  web.Serve("http://h/b", {Ended(Ok("b"), Answer::End::kNoConnection, 0), Ok("b")});
  ASSERT_EQ(Get(web, "http://h/a").outcome, HttpOutcome::Ok);
  web.CloseIdleConnections();
  // Closed while idle, then the new connection is reset too: that one counts.
  const HttpResult r = Get(web, "http://h/b");
  EXPECT_EQ(r.outcome, HttpOutcome::ConnectFailed);
  EXPECT_EQ(r.error, 10061u);
  EXPECT_EQ(web.connections(), 2u);
  EXPECT_EQ(web.client().counts().retriedOnNew, 1u);
  EXPECT_EQ(Get(web, "http://h/b").outcome, HttpOutcome::Ok);
}

TEST(ServiceHttpClientPool, ALongRedirectBodyClosesItsConnection) {
  ScriptedWeb web;
  Answer moved;
  moved.head = "HTTP/1.1 302 Found\r\nLocation: /to\r\nContent-Length: " + std::to_string(kMaxDrainedBody + 1);
  moved.body = std::string(kMaxDrainedBody + 1, 'x');
  web.Serve("http://h/from", {moved});
  web.Serve("http://h/to", {Ok("to")});
  std::string body;
  EXPECT_EQ(Get(web, "http://h/from", &body).outcome, HttpOutcome::Ok);
  EXPECT_EQ(body, "to");
  EXPECT_EQ(web.connections(), 2u);
}

TEST(ServiceHttpClientUrls, ARedirectOutsideAsciiIsSentInUtf8PercentEncoded) {
  ScriptedWeb web;
  Answer moved;
  moved.head = "HTTP/1.1 302 Found\r\nLocation: /d\xc3\xbc/\xc3\xa9 x.bin\r\nContent-Length: 0";
  web.Serve("http://h/from", {moved});
  web.Serve("http://h/d%C3%BC/%C3%A9%20x.bin", {Ok("e")});
  std::string body;
  const HttpResult r = Get(web, "http://h/from", &body);
  EXPECT_EQ(r.outcome, HttpOutcome::Ok);
  EXPECT_EQ(body, "e");
  ASSERT_EQ(web.Requests().size(), 2u);
  EXPECT_EQ(web.Requests()[1].target, "/d%C3%BC/%C3%A9%20x.bin");
}

}  // namespace
