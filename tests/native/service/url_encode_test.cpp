// URLs as people write them (tools/service/http/url_encode.h, idna.h):
// UTF-8 percent-encoded in the request, international host names in their
// ASCII form, Punycode both ways, and the decoded file name.
#include <gtest/gtest.h>

#include <string>

#include "service/http/idna.h"
#include "service/http/url_encode.h"

namespace {

using namespace zxservice;

std::u32string Points(const std::string& utf8) {
  std::u32string points;
  EXPECT_TRUE(Utf8CodePoints(utf8, &points)) << utf8;
  return points;
}

struct PunycodeCase {
  const char* label;  // UTF-8
  const char* encoded;
};
class ServicePunycode : public ::testing::TestWithParam<PunycodeCase> {};
TEST_P(ServicePunycode, EncodesAndDecodesALabel) {
  const PunycodeCase& c = GetParam();
  std::string encoded;
  ASSERT_TRUE(PunycodeEncode(Points(c.label), &encoded));
  EXPECT_EQ(encoded, c.encoded);
  std::u32string decoded;
  ASSERT_TRUE(PunycodeDecode(c.encoded, &decoded));
  EXPECT_EQ(Utf8Of(decoded), c.label);
}
INSTANTIATE_TEST_SUITE_P(
    Service, ServicePunycode,
    ::testing::Values(PunycodeCase{"bücher", "bcher-kva"}, PunycodeCase{"münchen", "mnchen-3ya"},
                      PunycodeCase{"ü", "tda"}, PunycodeCase{"été", "t-9fab"},
                      PunycodeCase{"例え", "r8jz45g"}, PunycodeCase{"テスト", "zckzah"},
                      PunycodeCase{"他们为什么不说中文", "ihqwcrb4cv8a8dqg056pqjye"},
                      PunycodeCase{"правда", "80aafi6cg"}, PunycodeCase{"日本語", "wgv71a119e"},
                      PunycodeCase{"abc", "abc-"}));

TEST(ServicePunycode, RefusesWhatIsNotPunycode) {
  std::u32string out;
  // A character outside the alphabet, an overflow, basic code points that are no ASCII, a cut digit run.
  for (const char* bad : {"bcher-kv!", "99999999999", "b\xc3\xbc-kva", "\xff", "bcher-kv9"})
    EXPECT_FALSE(PunycodeDecode(bad, &out)) << bad;
}

struct HostCase {
  const char* label;
  std::string host;
  bool ok;
  const char* ascii;
  IdnaError error;
};
class ServiceIdna : public ::testing::TestWithParam<HostCase> {};
TEST_P(ServiceIdna, GivesTheAsciiFormOrTheReason) {
  const HostCase& c = GetParam();
  std::string ascii;
  IdnaError error = IdnaError::None;
  ASSERT_EQ(HostToAscii(c.host, &ascii, &error), c.ok) << c.host << ": " << IdnaErrorText(error);
  if (c.ok) {
    EXPECT_EQ(ascii, c.ascii);
  } else {
    EXPECT_EQ(error, c.error) << IdnaErrorText(error);
  }
}
const std::string kLong63(63, 'a');
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceIdna,
    ::testing::Values(
        HostCase{"ascii_stands", "LocalHost", true, "LocalHost", IdnaError::None},
        HostCase{"an_address", "127.0.0.1", true, "127.0.0.1", IdnaError::None},
        HostCase{"an_ipv6_address", "[::1]", true, "[::1]", IdnaError::None},
        HostCase{"one_label", "bücher.example", true, "xn--bcher-kva.example", IdnaError::None},
        HostCase{"ascii_lowered_beside", "Bücher.Example", true, "xn--bcher-kva.example", IdnaError::None},
        HostCase{"ideographic_full_stops", "例え。テスト", true, "xn--r8jz45g.xn--zckzah", IdnaError::None},
        HostCase{"fullwidth_full_stop", "bü．de", true, "xn--b-eha.de", IdnaError::None},
        HostCase{"final_dot_stays", "bü.de.", true, "xn--b-eha.de.", IdnaError::None},
        HostCase{"encoded_label_checked", "bü.xn--zckzah", true, "xn--b-eha.xn--zckzah", IdnaError::None},
        HostCase{"underscore", "bü_x.de", true, "xn--b_x-hoa.de", IdnaError::None},
        HostCase{"empty_label", "bü..de", false, "", IdnaError::EmptyLabel},
        HostCase{"dot_first", ".bü.de", false, "", IdnaError::EmptyLabel},
        HostCase{"hyphen_first", "-bü.de", false, "", IdnaError::Hyphen},
        HostCase{"hyphen_last", "bü-.de", false, "", IdnaError::Hyphen},
        HostCase{"hyphens_third_and_fourth", "ab--ü.de", false, "", IdnaError::Hyphen},
        HostCase{"space", "bü de.de", false, "", IdnaError::BadCharacter},
        HostCase{"zero_width_space", "bü\u200b.de", false, "", IdnaError::BadCharacter},
        HostCase{"right_to_left_override", "bü\u202egpj.de", false, "", IdnaError::BadCharacter},
        HostCase{"combining_mark_first", "\u0301ab.dé", false, "", IdnaError::BadCharacter},
        HostCase{"ascii_symbol", "bü!.de", false, "", IdnaError::BadCharacter},
        HostCase{"private_use", "b\ue000.de", false, "", IdnaError::BadCharacter},
        HostCase{"bad_punycode_beside", "bü.xn--bcher-kv9", false, "", IdnaError::BadPunycode},
        HostCase{"punycode_of_ascii", "bü.xn--abc-", false, "", IdnaError::Hyphen},
        HostCase{"encoded_label_lowered", "bü.XN--BCHER-KVA", true, "xn--b-eha.xn--bcher-kva", IdnaError::None},
        HostCase{"label_too_long", "ü" + kLong63 + ".de", false, "", IdnaError::LabelTooLong},
        HostCase{"not_utf8", "b\xfc.de", false, "", IdnaError::NotUtf8}),
    [](const ::testing::TestParamInfo<HostCase>& p) { return std::string(p.param.label); });

TEST(ServiceIdna, RefusesANameTooLongAndKeepsOneThatFits) {
  std::string fits = "ü";
  while (fits.size() < 240) fits += "." + std::string(9, 'a');
  std::string ascii;
  IdnaError error = IdnaError::None;
  ASSERT_TRUE(HostToAscii(fits, &ascii, &error)) << IdnaErrorText(error);
  EXPECT_LE(ascii.size(), 253u);
  EXPECT_FALSE(HostToAscii(fits + ".aaaaaaaaaa.aaaaaaaaaa", &ascii, &error));
  EXPECT_EQ(error, IdnaError::NameTooLong);
}

TEST(ServiceIdna, ShowsTheUnicodeFormOfEncodedLabels) {
  EXPECT_EQ(HostToUnicode("xn--bcher-kva.example"), "bücher.example");
  EXPECT_EQ(HostToUnicode("XN--r8jz45g.xn--zckzah."), "例え.テスト.");
  EXPECT_EQ(HostToUnicode("xn--bcher-kv9.de"), "xn--bcher-kv9.de");
  EXPECT_EQ(HostToUnicode("localhost"), "localhost");
}

TEST(ServiceUrlEncode, PercentEncodesWhatARequestLineMayNotCarryOnce) {
  EXPECT_EQ(PercentEncodeRequestBytes("/ü/é.bin"), "/%C3%BC/%C3%A9.bin");
  EXPECT_EQ(PercentEncodeRequestBytes("/a b\t\x7f"), "/a%20b%09%7F");
  EXPECT_EQ(PercentEncodeRequestBytes("/%C3%BC/100%/a%2Fb?x=%20"), "/%C3%BC/100%/a%2Fb?x=%20");
  const std::string once = PercentEncodeRequestBytes("/ü x");
  EXPECT_EQ(PercentEncodeRequestBytes(once), once);
}

struct UrlCase {
  const char* label;
  const char* url;
  bool ok;
  const char* request;
};
class ServiceRequestUrl : public ::testing::TestWithParam<UrlCase> {};
TEST_P(ServiceRequestUrl, IsWhatTheRequestSends) {
  const UrlCase& c = GetParam();
  std::string out;
  IdnaError error = IdnaError::None;
  ASSERT_EQ(RequestUrl(c.url, &out, &error), c.ok) << c.url;
  if (c.ok) EXPECT_EQ(out, c.request);
}
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceRequestUrl,
    ::testing::Values(
        UrlCase{"path_and_query", "http://127.0.0.1:8080/ü/é.bin?q=ü#part", true,
                "http://127.0.0.1:8080/%C3%BC/%C3%A9.bin?q=%C3%BC"},
        UrlCase{"international_host", "https://bücher.example/ä", true, "https://xn--bcher-kva.example/%C3%A4"},
        UrlCase{"host_percent_encoded", "http://b%C3%BCcher.example/", true, "http://xn--bcher-kva.example/"},
        UrlCase{"host_and_port", "http://bücher.example:81", true, "http://xn--bcher-kva.example:81"},
        UrlCase{"ipv6", "http://[::1]:8080/ü", true, "http://[::1]:8080/%C3%BC"},
        UrlCase{"ascii_unchanged", "http://User@LocalHost:8080/a%20b/c?d=e", true, "http://User@LocalHost:8080/a%20b/c?d=e"},
        UrlCase{"query_only", "http://h?ü", true, "http://h?%C3%BC"},
        UrlCase{"refused_host", "http://bü\u200b.de/", false, ""},
        UrlCase{"no_scheme", "dir/ü.bin", true, "dir/%C3%BC.bin"}),
    [](const ::testing::TestParamInfo<UrlCase>& p) { return std::string(p.param.label); });

}  // namespace

namespace {

struct RefusalCase {
  const char* label;
  std::string url;
  std::string why;  // empty: taken
};
class ServiceRequestUrlRefusal : public ::testing::TestWithParam<RefusalCase> {};
TEST_P(ServiceRequestUrlRefusal, SaysWhyAUrlCanNeverBeFetched) {
  std::string request, why;
  HttpUrl u;
  const bool taken = PrepareRequestUrl(GetParam().url, nullptr, &request, &u, &why);
  EXPECT_EQ(taken, GetParam().why.empty()) << why;
  EXPECT_EQ(why, GetParam().why);
}
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceRequestUrlRefusal,
    ::testing::Values(
        RefusalCase{"http", "http://h.example/a b", ""},
        RefusalCase{"https_idn", "https://b\xc3\xbc" "cher.example:8443/x", ""},
        RefusalCase{"misspelt", "htp://h.example/x", "not an http:// or https:// URL (the scheme is \"htp\")"},
        RefusalCase{"ftp", "ftp://b\xc3\xbc" "cher/x", "not an http:// or https:// URL (the scheme is \"ftp\")"},
        RefusalCase{"no_host", "http:///x.bin", "the URL has no host"},
        RefusalCase{"only_a_port", "http://:80/x", "the URL has no host"},
        RefusalCase{"port_not_a_number", "http://h:8o/x", "the URL's port is not a number from 1 to 65535"},
        RefusalCase{"port_too_large", "http://h:65536/x", "the URL's port is not a number from 1 to 65535"},
        RefusalCase{"port_empty", "http://h:/x", "the URL's port is not a number from 1 to 65535"},
        RefusalCase{"bracket", "http://[::1/x", "the URL's host has \"[\" without \"]\""},
        RefusalCase{"control", "http://h/a\tb", "the URL holds a control character"},
        RefusalCase{"host_of_other_characters", "http://a%2Cb.example/",
                    "the URL's host is no host name: the host holds a character no host name may hold"},
        RefusalCase{"host_no_name", "http://a\xe2\x80\x8b" "b.example/",
                    "the URL's host is no host name: the host holds a character no host name may hold"}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.label); });

}  // namespace
