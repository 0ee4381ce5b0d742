// Proxies end to end, from a host through the library: the service given
// --proxy sends http:// downloads to the rig's loopback proxy with their
// absolute URL and https:// ones through a CONNECT tunnel (the certificate
// still checked for the server's name), lets --no-proxy's hosts go direct,
// hands the proxy its credentials (from the URL, or the password from
// ZX_PROXY_PASSWORD) and never writes the password in a line; a proxy that
// refuses them is the download's answer; an international host name goes
// to it in its ASCII form.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rig/host_fixture.h"
#include "rig/http_proxy.h"
#include "rig/http_server.h"
#include "rig/message_window.h"
#include "rig/service_process.h"
#include "rig/tls_server.h"
#include "wire/values.h"

namespace {


// "user:secret" in Basic.
const char kCredentials[] = "Basic dXNlcjpzZWNyZXQ=";

class E2EProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http.ok());
    ASSERT_TRUE(proxy.ok());
    ASSERT_NE(module, nullptr);
    ASSERT_NE(window.hwnd(), nullptr);
    rig::HttpResource r;
    r.content = rig::HttpContent::Of("through the proxy");
    http.Serve("/p.bin", r);
  }
  void StartService(std::vector<std::string> options) {
    options.push_back("--retries");
    options.push_back("0");
    service.reset(new e2e::ServiceProcess(env, options));
    ASSERT_TRUE(service->started());
  }
  LPARAM Download(const std::string& url) {
    const DWORD n = e2e::StartDownload(lib, window.hwnd(), url);
    if (n == 0) return -1;
    const auto done = window.Await(1);
    return done.size() == 1 && done[0].number == n ? done[0].outcome : -1;
  }
  std::string Proxy(const std::string& userInfo = std::string()) const {
    return "http://" + userInfo + "127.0.0.1:" + std::to_string(proxy.port());
  }
  bool NoLineHolds(const std::string& text) const {
    for (const std::string& line : service->LogLines()) {
      if (line.find(text) != std::string::npos) {
        ADD_FAILURE() << "a line holds \"" << text << "\": " << line;
        return false;
      }
    }
    return true;
  }

  rig::HttpServer http;
  rig::HttpProxy proxy;
  rig::HostEnvironment env;
  HMODULE module = env.Load();
  rig::Exports lib{env};
  rig::MessageWindow window{e2e::kCompletionMessage};
  std::unique_ptr<e2e::ServiceProcess> service;
};

TEST_F(E2EProxy, HttpGoesToTheProxyWithItsAbsoluteUrl) {
  StartService({"--proxy", Proxy()});
  ASSERT_EQ(Download(http.Url("/p.bin")), static_cast<LPARAM>(wire::kDownloadOk));
  std::string got;
  ASSERT_TRUE(rig::ReadWholeFile(service->downloads() + "p.bin", &got));
  EXPECT_EQ(got, "through the proxy");
  const std::vector<rig::ProxyRequest> asked = proxy.log();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].target, http.Url("/p.bin"));
  EXPECT_EQ(asked[0].host, "127.0.0.1:" + std::to_string(http.port()));
  ASSERT_EQ(http.log().size(), 1u);
  EXPECT_EQ(http.log()[0].path, "/p.bin");
  EXPECT_TRUE(service->Logged("proxy " + Proxy() + " for http://, " + Proxy() + " for https:// (--proxy)"));
}

TEST_F(E2EProxy, HttpsGoesThroughATunnelAndTheCertificateIsTheServers) {
  rig::TlsServer tls;
  ASSERT_TRUE(tls.ok()) << "the rig's TLS server did not come up (python3, openssl)";
  ASSERT_TRUE(tls.Serve("s.bin", "over the tunnel"));
  StartService({"--proxy", Proxy(), "--ca-file", "\"" + tls.caFile() + "\""});
  const std::string url = tls.Url(rig::TlsCert::Good, "localhost", "/s.bin");
  ASSERT_EQ(Download(url), static_cast<LPARAM>(wire::kDownloadOk));
  std::string got;
  ASSERT_TRUE(rig::ReadWholeFile(service->downloads() + "s.bin", &got));
  EXPECT_EQ(got, "over the tunnel");
  // Another name's certificate through the same proxy: refused before any request.
  EXPECT_EQ(Download(tls.Url(rig::TlsCert::OtherName, "localhost", "/s.bin")),
            static_cast<LPARAM>(wire::kDownloadCertificateRefused));
  const std::vector<rig::ProxyRequest> asked = proxy.log();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].method, "CONNECT");
  EXPECT_EQ(asked[0].target, url.substr(8, url.find('/', 8) - 8));  // localhost:PORT
  EXPECT_EQ(asked[0].status, 200);
  EXPECT_EQ(tls.Requests().size(), 1u);
}

TEST_F(E2EProxy, NoProxyHostsGoDirect) {
  StartService({"--proxy", Proxy(), "--no-proxy", "localhost,127.0.0.0/8"});
  ASSERT_EQ(Download(http.Url("/p.bin")), static_cast<LPARAM>(wire::kDownloadOk));
  EXPECT_TRUE(proxy.log().empty());
  EXPECT_EQ(http.log().size(), 1u);
}

TEST_F(E2EProxy, CredentialsReachTheProxyAndNoLine) {
  proxy.RequireAuthorization(kCredentials);
  rig::TlsServer tls;
  ASSERT_TRUE(tls.ok());
  ASSERT_TRUE(tls.Serve("s.bin", "secure"));
  StartService({"--proxy", Proxy("user:secret@"), "--ca-file", "\"" + tls.caFile() + "\""});
  EXPECT_EQ(Download(http.Url("/p.bin")), static_cast<LPARAM>(wire::kDownloadOk));
  EXPECT_EQ(Download(tls.Url(rig::TlsCert::Good, "localhost", "/s.bin")), static_cast<LPARAM>(wire::kDownloadOk));
  const std::vector<rig::ProxyRequest> asked = proxy.log();
  ASSERT_EQ(asked.size(), 2u);
  for (const rig::ProxyRequest& r : asked) EXPECT_EQ(r.proxyAuthorization, kCredentials) << r.target;
  EXPECT_TRUE(service->Logged("proxy " + Proxy("user:***@")));
  service->Stop();
  EXPECT_TRUE(NoLineHolds("secret"));
  EXPECT_TRUE(NoLineHolds("dXNlcjpzZWNyZXQ"));
}

TEST_F(E2EProxy, ThePasswordCanComeFromTheEnvironment) {
  proxy.RequireAuthorization(kCredentials);
  SetEnvironmentVariableA("ZX_PROXY_PASSWORD", "secret");
  StartService({"--proxy", Proxy("user@")});
  SetEnvironmentVariableA("ZX_PROXY_PASSWORD", nullptr);
  EXPECT_EQ(Download(http.Url("/p.bin")), static_cast<LPARAM>(wire::kDownloadOk));
  ASSERT_EQ(proxy.log().size(), 1u);
  EXPECT_EQ(proxy.log()[0].proxyAuthorization, kCredentials);
}

TEST_F(E2EProxy, AProxyThatRefusesTheCredentialsIsTheAnswer) {
  proxy.RequireAuthorization(kCredentials);
  StartService({"--proxy", Proxy("user:wrong@")});
  EXPECT_EQ(Download(http.Url("/p.bin")), static_cast<LPARAM>(wire::kDownloadHttpStatus));
  EXPECT_TRUE(service->AwaitLogged("(HTTP 407,"));
  EXPECT_TRUE(http.log().empty());
  ASSERT_EQ(proxy.log().size(), 1u);
  EXPECT_EQ(proxy.log()[0].status, 407);
}

// "bücher.example" as the host's code page has it: the request line and the
// Host header carry its ASCII form (the proxy takes every name to loopback),
// the path its UTF-8 percent-encoded.
TEST_F(E2EProxy, AnInternationalHostGoesAsItsAsciiForm) {
  rig::HttpResource r;
  r.content = rig::HttpContent::Of("from a host of another script");
  http.Serve("/%C3%BC.bin", r);
  StartService({"--proxy", Proxy()});
  const std::string port = std::to_string(http.port());
  const std::string url = "http://" + rig::InAnsiCodePage(L"B\u00fccher") + ".example:" + port + rig::InAnsiCodePage(L"/\u00fc.bin");
  ASSERT_EQ(Download(url), static_cast<LPARAM>(wire::kDownloadOk));
  const std::vector<rig::ProxyRequest> asked = proxy.log();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "http://xn--bcher-kva.example:" + port + "/%C3%BC.bin");
  EXPECT_EQ(asked[0].host, "xn--bcher-kva.example:" + port);
  ASSERT_EQ(http.log().size(), 1u);
  EXPECT_EQ(http.log()[0].path, "/%C3%BC.bin");
}

}  // namespace
