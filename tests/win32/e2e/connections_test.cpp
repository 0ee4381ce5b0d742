// The service's connections end to end, from a host through the library:
// downloads one after another and many at once share kept-alive
// connections, within the bounds of the pool, over http:// and over
// https:// (the rig's TLS server in front of its HTTP server, so that the
// same server counts the connections); a server that closed an idle
// connection costs no download and no retry; an answer that says
// Connection: close, or comes as HTTP/1.0, keeps no connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rig/host_fixture.h"
#include "rig/http_server.h"
#include "rig/message_window.h"
#include "rig/service_process.h"
#include "rig/tls_server.h"
#include "wire/values.h"

namespace {

class E2EConnections : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http.ok());
    ASSERT_NE(module, nullptr);
    ASSERT_NE(window.hwnd(), nullptr);
    http.KeepAlive();
    if (https()) {
      tls.reset(new rig::TlsServer);
      ASSERT_TRUE(tls->ok()) << "the rig's TLS server did not come up (python3, openssl)";
      front = tls->Front(http.port());
      ASSERT_NE(front, 0);
    }
  }
  bool https() const { return GetParam(); }
  void StartService(std::vector<std::string> options = {"--retries", "0"}) {
    if (https()) {
      options.push_back("--ca-file");
      options.push_back("\"" + tls->caFile() + "\"");
    }
    service.reset(new e2e::ServiceProcess(env, options));
    ASSERT_TRUE(service->started());
  }
  std::string Url(const std::string& path) const {
    return https() ? "https://localhost:" + std::to_string(front) + path : http.Url(path);
  }
  // Downloads `path` to its end: the value posted, or -1 when none came.
  LPARAM Download(const std::string& path) {
    const DWORD n = e2e::StartDownload(lib, window.hwnd(), Url(path));
    if (n == 0) return -1;
    const auto done = window.Await(1);
    return done.size() == 1 && done[0].number == n ? done[0].outcome : -1;
  }
  static rig::HttpResource Small(const std::string& bytes) {
    rig::HttpResource r;
    r.content = rig::HttpContent::Of(bytes);
    return r;
  }

  rig::HttpServer http;
  std::unique_ptr<rig::TlsServer> tls;
  uint16_t front = 0;
  rig::HostEnvironment env;
  HMODULE module = env.Load();
  rig::Exports lib{env};
  rig::MessageWindow window{e2e::kCompletionMessage};
  std::unique_ptr<e2e::ServiceProcess> service;
};

TEST_P(E2EConnections, FiftyDownloadsOneAfterAnotherShareOneConnection) {
  for (int i = 0; i < 50; ++i) {
    http.Serve("/f/" + std::to_string(i) + ".bin", Small(std::string(1024, static_cast<char>('a' + i % 26))));
  }
  StartService();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Download("/f/" + std::to_string(i) + ".bin"), static_cast<LPARAM>(wire::kDownloadOk)) << i;
  }
  std::string got;
  ASSERT_TRUE(rig::ReadWholeFile(service->downloads() + "49.bin", &got));
  EXPECT_EQ(got, std::string(1024, 'x'));
  EXPECT_EQ(http.log().size(), 50u);
  EXPECT_EQ(http.connections(), 1u);
}

TEST_P(E2EConnections, ManyAtOnceUseNoMoreConnectionsThanRunAtOnce) {
  for (int i = 0; i < 40; ++i) http.Serve("/m/" + std::to_string(i), Small(std::to_string(i)));
  StartService({"--retries", "0", "--max-downloads", "4"});
  std::vector<DWORD> numbers;
  for (int i = 0; i < 40; ++i) numbers.push_back(e2e::StartDownload(lib, window.hwnd(), Url("/m/" + std::to_string(i))));
  const auto done = window.Await(40, 60000);
  ASSERT_EQ(done.size(), 40u);
  for (const auto& d : done) EXPECT_EQ(d.outcome, static_cast<LPARAM>(wire::kDownloadOk)) << d.number;
  EXPECT_GE(http.connections(), 1u);
  EXPECT_LE(http.connections(), 4u);
}

TEST_P(E2EConnections, AServerThatClosedAnIdleConnectionCostsNoDownloadNorRetry) {
  http.Serve("/a.bin", Small("first"));
  http.Serve("/b.bin", Small("second"));
  StartService();  // no retries: a failed attempt would end the download
  ASSERT_EQ(Download("/a.bin"), static_cast<LPARAM>(wire::kDownloadOk));
  http.CloseIdleConnections();
  Sleep(200);  // its end of stream (through the TLS front too) reaches the service
  EXPECT_EQ(Download("/b.bin"), static_cast<LPARAM>(wire::kDownloadOk));
  std::string got;
  ASSERT_TRUE(rig::ReadWholeFile(service->downloads() + "b.bin", &got));
  EXPECT_EQ(got, "second");
  EXPECT_EQ(http.connections(), 2u);
  ASSERT_EQ(http.log().size(), 2u);
  EXPECT_EQ(http.log()[1].connection, 2u);
  for (const std::string& line : service->LogLines()) EXPECT_EQ(line.find("attempt"), std::string::npos) << line;
}

TEST_P(E2EConnections, AnAnswerThatClosesOrIsHttp10KeepsNoConnection) {
  rig::HttpResource closing = Small("closing");
  closing.closeAfter = true;
  rig::HttpResource old = Small("old");
  old.http10 = true;
  http.Serve("/close.bin", closing);
  http.Serve("/old.bin", old);
  http.Serve("/kept.bin", Small("kept"));
  StartService();
  for (const char* path : {"/close.bin", "/old.bin", "/kept.bin", "/kept.bin"})
    ASSERT_EQ(Download(path), static_cast<LPARAM>(wire::kDownloadOk)) << path;
  EXPECT_EQ(http.connections(), 3u);
  const std::vector<rig::HttpRequest> asked = http.log();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[3].connection, asked[2].connection);
}

INSTANTIATE_TEST_SUITE_P(E2E, E2EConnections, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Https" : "Http"; });

}  // namespace
