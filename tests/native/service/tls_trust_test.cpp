// The service's check of an https:// server's name against its
// certificate's subjectAltName entries, and the reading of a --ca-file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/http/tls_trust.h"

namespace {

using namespace zxservice;

struct IpCase {
  const char* text;
  bool ok;
  std::vector<uint8_t> bytes;
};
class ServiceTlsIp : public ::testing::TestWithParam<IpCase> {};
TEST_P(ServiceTlsIp, ReadsTheAddressOrRefusesIt) {
  const IpCase& c = GetParam();
  std::vector<uint8_t> bytes;
  ASSERT_EQ(ParseIpAddress(c.text, &bytes), c.ok) << c.text;
  if (c.ok) EXPECT_EQ(bytes, c.bytes) << c.text;
}
const std::vector<uint8_t> kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceTlsIp,
    ::testing::Values(
        IpCase{"127.0.0.1", true, {127, 0, 0, 1}}, IpCase{"0.0.0.0", true, {0, 0, 0, 0}},
        IpCase{"255.255.255.255", true, {255, 255, 255, 255}}, IpCase{"::1", true, kLoop6},
        IpCase{"0:0:0:0:0:0:0:1", true, kLoop6},
        IpCase{"::", true, std::vector<uint8_t>(16, 0)},
        IpCase{"FE80::A:b", true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0x0b}},
        IpCase{"1::", true, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        IpCase{"::ffff:10.1.2.3", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}},
        IpCase{"256.0.0.1", false, {}}, IpCase{"1.2.3", false, {}}, IpCase{"1.2.3.4.5", false, {}},
        IpCase{"1.2.3.", false, {}}, IpCase{"1..3.4", false, {}}, IpCase{"1.2.3.4 ", false, {}},
        IpCase{"0127.0.0.1", false, {}}, IpCase{"localhost", false, {}}, IpCase{"", false, {}},
        IpCase{"1:2:3:4:5:6:7", false, {}}, IpCase{"1:2:3:4:5:6:7:8:9", false, {}},
        IpCase{"1::2::3", false, {}}, IpCase{":1", false, {}}, IpCase{"1:", false, {}},
        IpCase{"12345::", false, {}}, IpCase{"::g", false, {}}, IpCase{"fe80::1%1", false, {}},
        IpCase{"[::1]", false, {}}, IpCase{"1.2.3.4:80", false, {}},
        IpCase{"::1.2.3.4:5", false, {}}));

struct NameCase {
  const char* host;
  std::vector<std::string> dns;
  std::vector<std::vector<uint8_t>> ips;
  bool matches;
};
class ServiceTlsName : public ::testing::TestWithParam<NameCase> {};
TEST_P(ServiceTlsName, MatchesOnlyWhatTheCertificateNames) {
  const NameCase& c = GetParam();
  CertificateNames names;
  names.dns = c.dns;
  names.ips = c.ips;
  EXPECT_EQ(HostMatchesCertificate(c.host, names), c.matches) << c.host;
}
const std::vector<uint8_t> kLoop4 = {127, 0, 0, 1};
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceTlsName,
    ::testing::Values(
        // Names: equal in any case, a final dot ignored.
        NameCase{"localhost", {"localhost"}, {}, true},
        NameCase{"Files.Example.COM", {"other.test", "files.example.com"}, {}, true},
        NameCase{"files.example.com.", {"files.example.com"}, {}, true},
        NameCase{"files.example.com", {"files.example.com."}, {}, true},
        NameCase{"files.example.com", {"example.com"}, {}, false},
        NameCase{"example.com", {"files.example.com"}, {}, false},
        NameCase{"localhost", {}, {kLoop4}, false},
        NameCase{"localhost", {""}, {}, false},
        // The wildcard: the whole left-most label, one label of the host.
        NameCase{"a.example.com", {"*.example.com"}, {}, true},
        NameCase{"A-1.Example.com", {"*.EXAMPLE.com"}, {}, true},
        NameCase{"example.com", {"*.example.com"}, {}, false},
        NameCase{"a.b.example.com", {"*.example.com"}, {}, false},
        NameCase{".example.com", {"*.example.com"}, {}, false},
        NameCase{"a.com", {"*.com"}, {}, false},
        NameCase{"a.example.com", {"a*.example.com"}, {}, false},
        NameCase{"ab.example.com", {"a*.example.com"}, {}, false},
        NameCase{"a.example.com", {"*a.example.com"}, {}, false},
        NameCase{"a.b.example.com", {"a.*.example.com"}, {}, false},
        NameCase{"a.example.com", {"*"}, {}, false},
        NameCase{"a.example.com", {"*.*.com"}, {}, false},
        NameCase{"*.example.com", {"*.example.com"}, {}, false},
        NameCase{"a b.example.com", {"*.example.com"}, {}, false},
        // Addresses: only an iPAddress entry of the same bytes.
        NameCase{"127.0.0.1", {}, {kLoop4}, true},
        NameCase{"127.0.0.1", {}, {{127, 0, 0, 2}, kLoop4}, true},
        NameCase{"127.0.0.1", {"127.0.0.1"}, {{127, 0, 0, 2}}, false},
        NameCase{"127.0.0.1", {"*.0.0.1"}, {}, false},
        NameCase{"127.0.0.1", {}, {{127, 0, 0}}, false},
        NameCase{"::1", {}, {kLoop6}, true},
        NameCase{"0::1", {}, {kLoop6}, true},
        NameCase{"::1", {"::1"}, {kLoop4}, false},
        NameCase{"::ffff:127.0.0.1", {}, {kLoop4}, false},
        NameCase{"127.0.0.1", {}, {}, false}));

TEST(ServiceTlsPem, ReadsEveryCertificateBlockAndSkipsKeys) {
  // "MAEC" is the base64 of 30 01 02; "MIIB" of 30 82 01.
  const std::string pem =
      "subject=CN = a\n-----BEGIN CERTIFICATE-----\nMAEC\n-----END CERTIFICATE-----\n"
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\r\n"
      "-----BEGIN CERTIFICATE-----\r\nMI\r\nIB\r\n-----END CERTIFICATE-----\r\n";
  std::vector<std::string> ders;
  ASSERT_TRUE(PemCertificates(pem, &ders));
  ASSERT_EQ(ders.size(), 2u);
  EXPECT_EQ(ders[0], std::string("\x30\x01\x02", 3));
  EXPECT_EQ(ders[1], std::string("\x30\x82\x01", 3));
  std::vector<std::string> none;
  EXPECT_TRUE(PemCertificates("no certificate here", &none));
  EXPECT_TRUE(none.empty());
}

TEST(ServiceTlsPem, PaddingAndBadBlocks) {
  std::vector<std::string> ders;
  ASSERT_TRUE(PemCertificates("-----BEGIN CERTIFICATE-----\nQQ==\n-----END CERTIFICATE-----", &ders));
  EXPECT_EQ(ders, std::vector<std::string>{"A"});
  ASSERT_TRUE(PemCertificates("-----BEGIN CERTIFICATE-----\nQUI=\n-----END CERTIFICATE-----", &ders));
  EXPECT_EQ(ders, std::vector<std::string>{"AB"});
  for (const char* bad : {"-----BEGIN CERTIFICATE-----\nMAEC\n",
                          "-----BEGIN CERTIFICATE-----\nMA*C\n-----END CERTIFICATE-----",
                          "-----BEGIN CERTIFICATE-----\nQQ==QQ==\n-----END CERTIFICATE-----",
                          "-----BEGIN CERTIFICATE-----\nQ\n-----END CERTIFICATE-----",
                          "-----BEGIN CERTIFICATE-----\nQQ=\n-----END CERTIFICATE-----",
                          "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----"}) {
    EXPECT_FALSE(PemCertificates(bad, &ders)) << bad;
  }
}

}  // namespace
