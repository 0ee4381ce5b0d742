// https:// end to end: the library starts downloads and fetches, the
// reference service gets them through its own client and Schannel from the
// rig's loopback TLS server (tls_server.py, its certificates made by openssl for the test),
// trusting the test's CA only with --ca-file, and only for the names and
// addresses the server's certificate gives, while it is valid.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "rig/host_fixture.h"
#include "rig/http_server.h"
#include "rig/log_files.h"
#include "rig/message_window.h"
#include "rig/service_process.h"
#include "rig/sha256.h"
#include "rig/tls_server.h"
#include "service/engine/download_files.h"
#include "wire/values.h"

namespace {

using rig::TlsCert;

class E2EHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tls.ok()) << "the rig's TLS server did not come up (python3, openssl)";
    ASSERT_NE(module, nullptr);
    ASSERT_NE(window.hwnd(), nullptr);
  }
  // The service, with the test's CA as --ca-file or without it, and
  // `more` (by default no retries, so that each download is one attempt).
  void StartService(bool withCa, std::vector<std::string> more = {"--retries", "0"}) {
    std::vector<std::string> options;
    if (withCa) {
      options.push_back("--ca-file");
      options.push_back("\"" + tls.caFile() + "\"");
    }
    options.insert(options.end(), more.begin(), more.end());
    service.reset(new e2e::ServiceProcess(env, options));
    ASSERT_TRUE(service->started());
  }
  // Downloads `url` to its end: the value posted, or -1 when none came.
  LPARAM Download(const std::string& url, DWORD* number = nullptr) {
    const DWORD n = e2e::StartDownload(lib, window.hwnd(), url);
    if (n == 0) return -1;
    if (number != nullptr) *number = n;
    const auto done = window.Await(1);
    if (done.size() != 1 || done[0].number != n) return -1;
    return done[0].outcome;
  }
  // A failed download leaves no file under its final name (the engine's
  // own files, names starting with ".zx-", may stay).
  void ExpectNoFinalFile(const std::string& name) {
    EXPECT_FALSE(rig::FileExists(service->downloads() + name)) << name;
  }

  rig::TlsServer tls;
  rig::HostEnvironment env;
  HMODULE module = env.Load();
  rig::Exports lib{env};
  rig::MessageWindow window{e2e::kCompletionMessage};
  std::unique_ptr<e2e::ServiceProcess> service;
};

struct TrustCase {
  const char* label;
  TlsCert cert;
  const char* host;
  bool withCa;
  uint32_t value;
};

class E2EHttpsTrust : public E2EHttps, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(E2EHttpsTrust, DownloadsOnlyFromACertificateTrustedForTheHost) {
  const TrustCase& c = GetParam();
  const std::string body = rig::GeneratedBytes(19, 0, 300000);
  ASSERT_TRUE(tls.Serve("data.bin", body));
  StartService(c.withCa);
  const LPARAM value = Download(tls.Url(c.cert, c.host, "/data.bin"));
  EXPECT_EQ(value, static_cast<LPARAM>(c.value))
      << wire::DownloadValueName(static_cast<uint32_t>(value));
  if (c.value == wire::kDownloadOk) {
    EXPECT_EQ(rig::Sha256OfFile(service->downloads() + "data.bin"), rig::Sha256Hex(body));
  } else {
    service->Stop();
    ExpectNoFinalFile("data.bin");
  }
}

INSTANTIATE_TEST_SUITE_P(
    E2E, E2EHttpsTrust,
    ::testing::Values(
        TrustCase{"CaFileName", TlsCert::Good, "localhost", true, wire::kDownloadOk},
        TrustCase{"CaFileIpEntry", TlsCert::Good, "127.0.0.1", true, wire::kDownloadOk},
        TrustCase{"NoCaFile", TlsCert::Good, "localhost", false,
                  wire::kDownloadCertificateRefused},
        TrustCase{"NoCaFileIp", TlsCert::Good, "127.0.0.1", false,
                  wire::kDownloadCertificateRefused},
        TrustCase{"AnotherName", TlsCert::OtherName, "localhost", true,
                  wire::kDownloadCertificateRefused},
        // Its only IP entry is 127.0.0.2; its DNS entry "127.0.0.1" is no address.
        TrustCase{"IpEntryDiffers", TlsCert::WrongIp, "127.0.0.1", true,
                  wire::kDownloadCertificateRefused},
        TrustCase{"Expired", TlsCert::Expired, "localhost", true,
                  wire::kDownloadCertificateRefused},
        TrustCase{"ExpiredIp", TlsCert::Expired, "127.0.0.1", true,
                  wire::kDownloadCertificateRefused},
        // Issued by another CA, which the server sends as the root of its chain.
        TrustCase{"AnotherCa", TlsCert::OtherCa, "localhost", true,
                  wire::kDownloadCertificateRefused}),
    [](const ::testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.label); });

TEST_F(E2EHttps, FetchThroughTheUrlPathTrustsTheCaFile) {
  ASSERT_TRUE(tls.Serve("page.txt", "a page over https"));
  StartService(true);
  ASSERT_EQ(lib.setUrlPath(1, tls.Url(TlsCert::Good, "127.0.0.1", "/").c_str()), wire::kResultOk);
  const e2e::Fetched f = e2e::Fetch(lib.getData, lib, "page.txt");
  EXPECT_EQ(f.result, wire::kResultOk);
  EXPECT_EQ(f.bytes, "a page over https");
  // A server whose certificate is for another name: the fetch fails.
  ASSERT_EQ(lib.setUrlPath(1, tls.Url(TlsCert::OtherName, "localhost", "/").c_str()),
            wire::kResultOk);
  const e2e::Fetched refused = e2e::Fetch(lib.getData, lib, "page.txt");
  EXPECT_EQ(refused.result, wire::kResultFetchFailed);
  EXPECT_TRUE(refused.null);
  EXPECT_TRUE(service->AwaitLogged("certificate refused"));
}

TEST_F(E2EHttps, CaFileWithoutACertificateStopsTheStart) {
  const std::string empty = rig::BuildDirectory() + "\\tls-empty-" +
                            std::to_string(GetCurrentProcessId()) + ".pem";
  ASSERT_TRUE(rig::WriteWholeFile(empty, "not a certificate\n"));
  EXPECT_EQ(e2e::RunTool("zx_service.exe", "--pipe-id 7E57CAF1 --ca-file \"" + empty + "\""), 2u);
  DeleteFileA(empty.c_str());
}

TEST_F(E2EHttps, ChunkedBodyArrivesWhole) {
  const std::string body = rig::GeneratedBytes(20, 0, 200000);
  ASSERT_TRUE(tls.Serve("chunks.bin", body));
  StartService(true);
  EXPECT_EQ(Download(tls.Url(TlsCert::Good, "localhost", "/chunked/chunks.bin")),
            static_cast<LPARAM>(wire::kDownloadOk));
  EXPECT_EQ(rig::Sha256OfFile(service->downloads() + "chunks.bin"), rig::Sha256Hex(body));
}

TEST_F(E2EHttps, BodyCutBeforeContentLengthIsCutShort) {
  ASSERT_TRUE(tls.Serve("short.bin", rig::GeneratedBytes(21, 0, 200000)));
  StartService(true);
  EXPECT_EQ(Download(tls.Url(TlsCert::Good, "localhost", "/cut/short.bin")),
            static_cast<LPARAM>(wire::kDownloadCutShort));
  service->Stop();
  ExpectNoFinalFile("short.bin");
}

TEST_F(E2EHttps, CutBodyResumesWithRange) {
  const std::string body = rig::GeneratedBytes(23, 0, 300000);
  ASSERT_TRUE(tls.Serve("resumed.bin", body));
  StartService(true, {"--retries", "2", "--retry-delay", "10"});
  EXPECT_EQ(Download(tls.Url(TlsCert::Good, "localhost", "/cut-once/resumed.bin")),
            static_cast<LPARAM>(wire::kDownloadOk));
  EXPECT_EQ(rig::Sha256OfFile(service->downloads() + "resumed.bin"), rig::Sha256Hex(body));
  // The second attempt asked for the rest, guarded by the first answer's ETag.
  const std::vector<std::string> asked = tls.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "/cut-once/resumed.bin range=- if-range=-");
  EXPECT_EQ(asked[1].compare(0, 42, "/cut-once/resumed.bin range=bytes=150000- "), 0) << asked[1];
  EXPECT_NE(asked[1].find("if-range=\"493e0-"), std::string::npos) << asked[1];
}

// A partial file that an earlier run left holding the whole file: the Range
// past its end is answered 416, and the download ends whole without
// another byte.
TEST_F(E2EHttps, PartialFileHoldingTheWholeFileEndsOnA416) {
  const std::string body = rig::GeneratedBytes(24, 0, 100000);
  ASSERT_TRUE(tls.Serve("left.bin", body));
  const std::string etag = "\"186a0-" + rig::Sha256Hex(body).substr(0, 8) + "\"";
  const std::string url = tls.Url(TlsCert::Good, "localhost", "/left.bin");
  ASSERT_TRUE(e2e::LeaveServicePartial(e2e::DefaultDownloads(env), url, body, etag));
  StartService(true);
  DWORD number = 0;
  ASSERT_EQ(Download(url, &number), static_cast<LPARAM>(wire::kDownloadOk));
  EXPECT_EQ(rig::Sha256OfFile(service->downloads() + "left.bin"), rig::Sha256Hex(body));
  EXPECT_THAT(tls.Requests(), ::testing::ElementsAre("/left.bin range=bytes=100000- if-range=" + etag));
  EXPECT_TRUE(service->Logged("download " + std::to_string(number) +
                              ": the 100000 bytes on disk are the whole file (HTTP 416)"));
}

// A 206 with no Content-Length that sends more than its range: the file
// takes the range and nothing past it.
TEST_F(E2EHttps, AResumedBodyEndsAtItsRange) {
  const std::string body = rig::GeneratedBytes(25, 0, 100000);
  ASSERT_TRUE(tls.Serve("over.bin", body));
  const std::string etag = "\"186a0-" + rig::Sha256Hex(body).substr(0, 8) + "\"";
  const std::string url = tls.Url(TlsCert::Good, "localhost", "/overlong/over.bin");
  ASSERT_TRUE(e2e::LeaveServicePartial(e2e::DefaultDownloads(env), url, body.substr(0, 40000), etag));
  StartService(true);
  ASSERT_EQ(Download(url), static_cast<LPARAM>(wire::kDownloadOk));
  EXPECT_EQ(rig::Sha256OfFile(service->downloads() + "over.bin"), rig::Sha256Hex(body));
  EXPECT_THAT(tls.Requests(),
              ::testing::ElementsAre("/overlong/over.bin range=bytes=40000- if-range=" + etag));
}

// The server closes the connection (no TLS close_notify) in the middle of a
// chunk, half the body sent: a cut, never a whole file.
TEST_F(E2EHttps, ChunkedBodyCutMidWayIsCutShort) {
  const std::string body = rig::GeneratedBytes(22, 0, 200000);
  ASSERT_TRUE(tls.Serve("cut.bin", body));
  StartService(true);
  EXPECT_EQ(Download(tls.Url(TlsCert::Good, "localhost", "/chunked-cut/cut.bin")),
            static_cast<LPARAM>(wire::kDownloadCutShort));
  service->Stop();
  ExpectNoFinalFile("cut.bin");
}

// The rig's HTTP server's fault modes over TLS (the TLS server in front of
// it): every one ends as it does over http://.
struct FrontCase {
  const char* label;
  void (*shape)(rig::HttpResource*);
  uint32_t value;
};
class E2EHttpsFront : public E2EHttps, public ::testing::WithParamInterface<FrontCase> {};
TEST_P(E2EHttpsFront, EndsAsOverHttp) {
  rig::HttpServer http;
  ASSERT_TRUE(http.ok());
  rig::HttpResource r;
  r.content = rig::HttpContent::Generated(26, 100000);
  r.content.etag = "\"v26\"";
  r.chunked = true;
  GetParam().shape(&r);
  http.Serve("/f.bin", r);
  const uint16_t front = tls.Front(http.port());
  ASSERT_NE(front, 0);
  StartService(true, {"--retries", "2", "--retry-delay", "10"});
  const LPARAM value = Download("https://localhost:" + std::to_string(front) + "/f.bin");
  EXPECT_EQ(value, static_cast<LPARAM>(GetParam().value)) << wire::DownloadValueName(static_cast<uint32_t>(value));
  if (GetParam().value == wire::kDownloadOk) {
    EXPECT_EQ(rig::Sha256OfFile(service->downloads() + "f.bin"), rig::Sha256OfGenerated(26, 0, 100000));
  } else {
    service->Stop();
    ExpectNoFinalFile("f.bin");
  }
}
INSTANTIATE_TEST_SUITE_P(
    E2E, E2EHttpsFront,
    ::testing::Values(
        FrontCase{"ChunkedCutAtAChunksEnd", [](rig::HttpResource* r) { r->cutAt = 8192; },
                  wire::kDownloadCutShort},
        // No validator: each attempt starts again from 0 and is cut again
        // (with one, the bytes on disk would be known whole by a 416).
        FrontCase{"ChunkedCutBeforeTheLastChunk",
                  [](rig::HttpResource* r) {
                    r->cutAt = 100000;
                    r->content.etag.clear();
                  },
                  wire::kDownloadCutShort},
        FrontCase{"LengthCutOnceThenResumed",
                  [](rig::HttpResource* r) {
                    r->chunked = false;
                    r->cutAt = 30000;
                    r->cutTimes = 1;
                  },
                  wire::kDownloadOk},
        FrontCase{"BusyTwiceWithRetryAfter",
                  [](rig::HttpResource* r) {
                    r->failStatus = 503;
                    r->failTimes = 2;
                    r->retryAfter = 0;
                  },
                  wire::kDownloadOk},
        FrontCase{"ResetEveryTime", [](rig::HttpResource* r) {
                    r->failStatus = rig::kResetConnection;
                    r->failTimes = rig::kAlways;
                  },
                  wire::kDownloadConnectFailed}),
    [](const ::testing::TestParamInfo<FrontCase>& p) { return std::string(p.param.label); });

}  // namespace
