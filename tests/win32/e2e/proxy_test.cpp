// Proxies end to end, from a host through the library: the service given
// --proxy sends http:// downloads to the rig's loopback proxy with their
// absolute URL and https:// ones through a CONNECT tunnel (the certificate
// still checked for the server's name), lets --no-proxy's hosts go direct,
// hands the proxy its credentials (from the URL, the password from
// ZX_PROXY_PASSWORD, or one protect-password protected for the config file)
// and never writes the password in a line; a protected password that cannot
// be unprotected stops the start; a proxy that refuses the credentials is
// the download's answer; an international host name goes to it in its ASCII
// form.
#include <gtest/gtest.h>
#include <windows.h>

#include <wincrypt.h>

#include <memory>
#include <string>
#include <vector>

#include "rig/host_fixture.h"
#include "rig/http_proxy.h"
#include "rig/http_server.h"
#include "rig/message_window.h"
#include "rig/service_process.h"
#include "rig/tls_server.h"
#include "service/http/base64.h"
#include "wire/values.h"
#include "zxhost/tool_run.h"

namespace {


// "user:secret" in Basic.
const char kCredentials[] = "Basic dXNlcjpzZWNyZXQ=";
// "me:s3cret:with colon" in Basic.
const char kProtectedCredentials[] = "Basic bWU6czNjcmV0OndpdGggY29sb24=";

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
  // A file of the test's scratch folder holding `text`.
  std::string Scratch(const std::string& name, const std::string& text) const {
    std::string path = env.scratch();
    if (path.back() != '\\') path += '\\';
    path += name;
    EXPECT_TRUE(rig::WriteWholeFile(path, text)) << path;
    return path;
  }
  // zx_service.exe protect-password with `typed` on its standard input: the
  // Base64 of the line it printed (after "dpapi:"); empty when it printed no
  // such line, or more.
  std::string Protect(const std::string& typed) const {
    const zxtest::ToolRun made =
        zxtest::RunTool("zx_service.exe", {"protect-password"}, 40000, Scratch("typed.txt", typed));
    EXPECT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(made.err, "");
    const std::string lead = "proxy-password = \"dpapi:";
    if (made.out.compare(0, lead.size(), lead) != 0 || made.out.size() < lead.size() + 2 ||
        made.out.compare(made.out.size() - 2, 2, "\"\n") != 0) {
      ADD_FAILURE() << "protect-password printed: " << made.out;
      return std::string();
    }
    const std::string base64 = made.out.substr(lead.size(), made.out.size() - lead.size() - 2);
    EXPECT_EQ(base64.find_first_of("\"\n"), std::string::npos) << made.out;
    return base64;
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

// What an administrator does: protect-password with the password piped in,
// its line pasted into the config file under the proxy's user, the service
// started with the file.
TEST_F(E2EProxy, APasswordProtectedForTheConfigFileReachesTheProxyAndNoLine) {
  proxy.RequireAuthorization(kProtectedCredentials);
  const std::string base64 = Protect("s3cret:with colon\r\n");
  ASSERT_FALSE(base64.empty());
  EXPECT_EQ(base64.find("s3cret"), std::string::npos);
  const std::string config = Scratch("zx.toml", "proxy = \"" + Proxy("me@") + "\"\nproxy-password = \"dpapi:" +
                                                    base64 + "\"\n");
  SetEnvironmentVariableA("ZX_PROXY_PASSWORD", "not this one");
  StartService({"--config", "\"" + config + "\""});
  SetEnvironmentVariableA("ZX_PROXY_PASSWORD", nullptr);
  EXPECT_EQ(Download(http.Url("/p.bin")), static_cast<LPARAM>(wire::kDownloadOk));
  ASSERT_EQ(proxy.log().size(), 1u);
  EXPECT_EQ(proxy.log()[0].proxyAuthorization, kProtectedCredentials);
  EXPECT_TRUE(service->Logged("proxy " + Proxy("me:***@")));
  service->Stop();
  EXPECT_TRUE(NoLineHolds("s3cret"));
  EXPECT_TRUE(NoLineHolds("bWU6czNjcmV0"));
  EXPECT_TRUE(NoLineHolds(base64.substr(0, 16)));
}

// Protected data the service cannot unprotect stops its start, exit code 2,
// with the file, line and key: damaged (its last byte, the check, changed),
// or protected by another program (without the service's entropy).
TEST_F(E2EProxy, AProtectedPasswordThatCannotBeUnprotectedStopsTheStart) {
  std::string damaged;
  ASSERT_TRUE(zxservice::Base64Decoded(Protect("s3cret\n"), &damaged));
  ASSERT_FALSE(damaged.empty());
  damaged.back() = static_cast<char>(damaged.back() ^ 0x01);
  std::string password = "s3cret";
  DATA_BLOB in{static_cast<DWORD>(password.size()), reinterpret_cast<BYTE*>(&password[0])}, out{};
  ASSERT_TRUE(CryptProtectData(&in, L"another program's", nullptr, nullptr, nullptr,
                               CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out));
  const std::string another(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  char pipeId[16];
  snprintf(pipeId, sizeof(pipeId), "%08X", static_cast<unsigned>(env.block().pipeId));
  for (const std::string& blob : {damaged, another}) {
    const std::string config = Scratch("bad.toml", "proxy = \"" + Proxy("me@") + "\"\nproxy-password = \"dpapi:" +
                                                       zxservice::Base64Encoded(blob) + "\"\n");
    const zxtest::ToolRun run = zxtest::RunTool(
        "zx_service.exe", {"--pipe-id", pipeId, "--suffix", env.block().pipeSuffix, "--config", config}, 20000);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zx_service: config file " + config +
                           ", line 2, key \"proxy-password\": cannot be unprotected (error 13): it was made "
                           "on another machine or by another program, or is damaged; make the line again "
                           "with zx_service.exe protect-password on this machine\n");
  }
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
