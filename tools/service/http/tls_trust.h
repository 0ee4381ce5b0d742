// What the service checks of an https:// server's certificate beyond its
// chain, as pure code: the host name against the certificate's
// subjectAltName entries, and the certificates of a PEM file. No platform
// calls, so it is unit-tested natively; cert_check.cpp builds the chain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zxservice {

// The subjectAltName entries of a server certificate that name it.
struct CertificateNames {
  std::vector<std::string> dns;              // dNSName entries, as written
  std::vector<std::vector<uint8_t>> ips;     // iPAddress entries: 4 or 16 bytes
};

// An IPv4 address in dotted decimal (four parts, each 0 to 255) or an IPv6
// address in its text form ("::" once at most, an IPv4 tail allowed, no zone
// and no brackets), as 4 or 16 bytes. False for anything else.
bool ParseIpAddress(const std::string& text, std::vector<uint8_t>* bytes);

// True when `host` (a URL's host: a name, or an IP address without brackets)
// is one the certificate names. An IP address matches only an iPAddress
// entry of the same bytes; a name matches a dNSName entry equal to it in
// any case (a final dot on either ignored), or one whose left-most label is
// the whole label "*" standing for exactly one non-empty label of the host,
// with at least two labels after it ("*.example.com" matches
// "a.example.com", not "example.com", "a.b.example.com" or "*.com"'s
// hosts). An entry with "*" anywhere else matches nothing; so does an
// empty entry, and a host that is not a plain name (letters, digits, "-",
// "_" and ".").
bool HostMatchesCertificate(const std::string& host, const CertificateNames& names);

// The DER bytes of each "-----BEGIN CERTIFICATE-----" ... "-----END
// CERTIFICATE-----" block of a PEM text, in order; other blocks (keys) are
// skipped. False when a certificate block is not closed or its base64 is
// malformed.
bool PemCertificates(const std::string& pem, std::vector<std::string>* ders);

}  // namespace zxservice
