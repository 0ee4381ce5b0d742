// The platform's part of URLs (tools/service/http/url_encode_win32.h)
// under Wine: a host program's bytes read in its code page, host names
// mapped by the platform's Unicode tables and then to their ASCII form (the
// same as the platform's own IdnToAscii gives), and a decoded file name in a
// code page.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "service/http/url_encode_win32.h"
#include "service/engine/download_naming.h"

namespace {

using namespace zxservice;

struct CodePageCase {
  const char* name;
  UINT codePage;
  std::string url;
  std::string request;
};
class HttpUrlCodePage : public ::testing::TestWithParam<CodePageCase> {};
TEST_P(HttpUrlCodePage, SendsTheUtf8OfWhatTheHostTyped) {
  const CodePageCase& c = GetParam();
  std::string out, why;
  ASSERT_TRUE(RequestUrlFromCodePage(c.url, c.codePage, &out, &why)) << why;
  EXPECT_EQ(out, c.request);
}
INSTANTIATE_TEST_SUITE_P(
    Http, HttpUrlCodePage,
    ::testing::Values(
        // What today's client sends as /%FC/%E9.bin.
        CodePageCase{"Latin1Path", 1252, "http://127.0.0.1:8080/\xfc/\xe9.bin", "http://127.0.0.1:8080/%C3%BC/%C3%A9.bin"},
        CodePageCase{"Latin1Host", 1252, "http://B\xdc" "CHER.example/", "http://xn--bcher-kva.example/"},
        // "テスト" in Shift-JIS.
        CodePageCase{"ShiftJisHost", 932, "https://\x83\x65\x83\x58\x83\x67.example/\x83\x65", "https://xn--zckzah.example/%E3%83%86"},
        // "u" and a combining diaeresis: composed before its ASCII form.
        CodePageCase{"DecomposedHost", CP_UTF8, "http://bu\xcc\x88" "cher.example/", "http://xn--bcher-kva.example/"},
        CodePageCase{"AsciiStands", 1252, "http://LocalHost:81/a%20b?c", "http://LocalHost:81/a%20b?c"}),
    [](const ::testing::TestParamInfo<CodePageCase>& p) { return std::string(p.param.name); });

TEST(HttpUrlHost, GivesWhatThePlatformsIdnToAsciiGives) {
  for (const wchar_t* name : {L"b\u00fccher.example", L"B\u00dcCHER.Example", L"\u4f8b\u3048.\u30c6\u30b9\u30c8",
                              L"\u043f\u0440\u0430\u0432\u0434\u0430.\u0440\u0444", L"m\u00fcnchen.de"}) {
    wchar_t platform[256] = {};
    const int n = IdnToAscii(0, name, -1, platform, 256);
    ASSERT_GT(n, 0) << GetLastError();
    char utf8[512] = {};
    WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof(utf8), nullptr, nullptr);
    std::string ours;
    IdnaError error = IdnaError::None;
    ASSERT_TRUE(HostToAscii(MapHostForIdna(utf8), &ours, &error)) << IdnaErrorText(error);
    EXPECT_EQ(std::wstring(ours.begin(), ours.end()), std::wstring(platform)) << utf8;
  }
}

TEST(HttpUrlLeaf, WritesTheDecodedNameInTheCodePageOrUnderscores) {
  const std::string leaf = DownloadLeafName("http://h/%C3%A9t%C3%A9%20%E3%83%86.txt");
  ASSERT_EQ(leaf, "\xc3\xa9t\xc3\xa9_\xe3\x83\x86.txt");
  EXPECT_EQ(LeafNameInCodePage(leaf, 1252), "\xe9t\xe9__.txt");
  EXPECT_EQ(LeafNameInCodePage(leaf, 932), "_t__\x83\x65.txt");
  EXPECT_EQ(LeafNameInCodePage(leaf, CP_UTF8), leaf);
  // Nothing maps to a look-alike: the Greek alpha is no "a" in 1252.
  EXPECT_EQ(LeafNameInCodePage("\xce\xb1.txt", 1252), "_.txt");
}

}  // namespace
