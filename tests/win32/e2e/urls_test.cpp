// URLs end to end, from a host through the library: what can never be
// fetched (another scheme, no host, a port that is none, a host no name
// can be) is refused at once, function 10 answering accepted 0 with the
// reason as its text and no download started; a URL as the host types it,
// bytes of its ANSI code page, reaches the server in UTF-8 percent-encoded,
// what is encoded already stays so, and the file is named by the decoded
// name in the host's code page (an international host name: proxy_test.cpp,
// through the rig's proxy, which takes any name to loopback).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rig/host_fixture.h"
#include "rig/http_server.h"
#include "rig/message_window.h"
#include "rig/service_process.h"
#include "wire/body.h"
#include "wire/values.h"

namespace {

using Bytes = std::vector<uint8_t>;


bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class E2EUrls : public e2e::ServiceTest {
 protected:
  void SetUp() override {
    e2e::ServiceTest::SetUp();
    ASSERT_NE(window.hwnd(), nullptr);
  }
  // One whole download of `url`: its number, 0 when it was not accepted or did not end ok.
  DWORD Download(const std::string& url) {
    const DWORD n = e2e::StartDownload(lib, window.hwnd(), url);
    if (n == 0) return 0;
    const auto done = window.Await(1);
    EXPECT_EQ(done.size(), 1u);
    if (done.size() != 1) return 0;
    EXPECT_EQ(done[0].outcome, static_cast<LPARAM>(wire::kDownloadOk))
        << wire::DownloadValueName(static_cast<uint32_t>(done[0].outcome));
    return done[0].outcome == static_cast<LPARAM>(wire::kDownloadOk) ? n : 0;
  }
  static rig::HttpResource Small(const std::string& bytes) {
    rig::HttpResource r;
    r.content = rig::HttpContent::Of(bytes);
    return r;
  }

  rig::MessageWindow window{e2e::kCompletionMessage};
};

struct RefusalCase {
  const char* label;
  const wchar_t* url;  // as the host types it (in its code page)
  const char* why;
};
class E2EUrlRefusal : public E2EUrls, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(E2EUrlRefusal, IsAnsweredAtOnceWithTheReason) {
  const std::string url = rig::InAnsiCodePage(GetParam().url);
  // Function 10 as the library sends it: accepted 0, mode 0, number 0, the reason.
  Bytes body = e2e::Le32({0, 0, static_cast<uint32_t>(url.size()), 0});
  body.insert(body.end(), url.begin(), url.end());
  body.resize(body.size() + 4, 0);
  Bytes reply;
  ASSERT_TRUE(e2e::RawExchange(env.pipeName(), 10, static_cast<uint32_t>(body.size()), body, &reply));
  const std::string why = GetParam().why;
  Bytes expected = e2e::Le32({wire::kRefused, 0, 0, static_cast<uint32_t>(why.size()), 0});
  expected.insert(expected.end(), why.begin(), why.end());
  EXPECT_EQ(std::string(reply.begin(), reply.end()), std::string(expected.begin(), expected.end()));
  // Through the library: not accepted, no message, no download.
  DWORD number = 77;
  EXPECT_EQ(lib.start(window.hwnd(), e2e::kCompletionMessage, url.c_str(), &number, 0), 0u);
  EXPECT_EQ(number, 77u);
  EXPECT_TRUE(window.Await(1, 500).empty());
  EXPECT_TRUE(service.Logged(": " + why + " -> not accepted"));
  EXPECT_FALSE(service.Logged("download 1 ended"));
}

INSTANTIATE_TEST_SUITE_P(
    E2E, E2EUrlRefusal,
    ::testing::Values(
        RefusalCase{"NotHttp", L"file://C:/windows/win.ini", "not an http:// or https:// URL (the scheme is \"file\")"},
        RefusalCase{"Misspelt", L"htp://127.0.0.1/x.bin", "not an http:// or https:// URL (the scheme is \"htp\")"},
        RefusalCase{"Ftp", L"ftp://127.0.0.1/pub/x.bin", "not an http:// or https:// URL (the scheme is \"ftp\")"},
        RefusalCase{"NoHost", L"http:///x.bin", "the URL has no host"},
        RefusalCase{"NoPort", L"http://127.0.0.1:99999/x.bin", "the URL's port is not a number from 1 to 65535"},
        // A host of another script is checked as a name (one of ASCII only goes to DNS as written).
        RefusalCase{"HostNoName", L"http://b\u00fccher..example/x.bin",
                    "the URL's host is no host name: the host has an empty label"}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.label); });

TEST_F(E2EUrls, AUrlAsTypedReachesTheServerInUtf8AndNamesTheFileDecoded) {
  http.Serve("/%C3%BC/%C3%A9.bin", Small("accented"));
  http.Serve("/d%C3%BC/caf%C3%A9%20x.bin", Small("encoded"));
  // u-umlaut and e-acute as the host's code page has them.
  const DWORD typed = Download(http.Url(rig::InAnsiCodePage(L"/\u00fc/\u00e9.bin")));
  const DWORD encoded = Download(http.Url("/d%C3%BC/caf%C3%A9%20x.bin"));
  ASSERT_NE(typed, 0u);
  ASSERT_NE(encoded, 0u);
  const std::vector<rig::HttpRequest> asked = http.log();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].path, "/%C3%BC/%C3%A9.bin");
  EXPECT_EQ(asked[1].path, "/d%C3%BC/caf%C3%A9%20x.bin");  // encoded already: as it was
  const std::string first = e2e::DownloadFileName(lib, typed);
  const std::string second = e2e::DownloadFileName(lib, encoded);
  EXPECT_TRUE(EndsWith(first, "\\" + rig::InAnsiCodePage(L"\u00e9.bin"))) << first;
  EXPECT_TRUE(EndsWith(second, "\\" + rig::InAnsiCodePage(L"caf\u00e9_x.bin"))) << second;
  std::string got;
  ASSERT_TRUE(rig::ReadWholeFile(first, &got));
  EXPECT_EQ(got, "accented");
}

}  // namespace
