/*
 * Parses IP addresses, compares a host with a certificate's names, and splits a PEM text into DER
 * blocks. HostMatchesCertificate first tries the host as an address and turns to the name rules
 * only when that fails, so the two kinds of entry never stand in for each other. The functions
 * share no state, and the address parsers write their result only on success.
 */
#include "service/http/tls_trust.h"

#include <cctype>

#include "service/http/base64.h"
#include "service/http/hex_digit.h"

namespace zxservice {
namespace {

bool ParseIpv4(const std::string& text, std::vector<uint8_t>* bytes) {
  std::vector<uint8_t> out;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    size_t digits = 0;
    unsigned value = 0;
    // Up to four digits are read so that a part such as "1234" is seen as too long; stopping at
    // three would leave the "4" to be taken for a missing dot. Leading zeros count as decimal:
    // "010" is 10.
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i])) && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    out.push_back(static_cast<uint8_t>(value));
  }
  if (i != text.size()) return false;
  *bytes = out;
  return true;
}

// Collects the bytes before and after "::" separately and fills the gap with zeros at the end.
// "fe80::1" gives head fe 80 and tail 00 01, so twelve zero bytes go between them.
bool ParseIpv6(const std::string& text, std::vector<uint8_t>* bytes) {
  std::vector<uint8_t> head, tail;  // the groups before and after "::"
  bool gap = false;
  std::vector<uint8_t>* into = &head;
  size_t i = 0;
  if (text.compare(0, 2, "::") == 0) {
    gap = true;
    into = &tail;
    i = 2;
  }
  while (i < text.size()) {
    // An IPv4 tail: the rest has a dot.
    const size_t next = text.find(':', i);
    const std::string group = text.substr(i, next == std::string::npos ? std::string::npos : next - i);
    if (next == std::string::npos && group.find('.') != std::string::npos) {
      std::vector<uint8_t> v4;
      if (!ParseIpv4(group, &v4)) return false;
      into->insert(into->end(), v4.begin(), v4.end());
      i = text.size();
      break;
    }
    // An empty group here is a stray colon, as in ":1" or ":::1"; the "::" itself has already been
    // stepped over.
    if (group.empty() || group.size() > 4) return false;
    unsigned value = 0;
    for (const char c : group) {
      const int h = HexDigitValue(c);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    into->push_back(static_cast<uint8_t>(value >> 8));
    into->push_back(static_cast<uint8_t>(value & 0xff));
    if (next == std::string::npos) {
      i = text.size();
      break;
    }
    i = next + 1;
    // One colon was consumed just above, so another one here makes "::". A text may end right
    // after it, as "1::" does, but not after a single colon.
    if (i < text.size() && text[i] == ':') {
      if (gap) return false;  // "::" twice
      gap = true;
      into = &tail;
      ++i;
    } else if (i == text.size()) {
      return false;  // a single ":" at the end
    }
  }
  const size_t have = head.size() + tail.size();
  // A "::" must stand for at least one group of two bytes, so at most 14 may be written out;
  // without it all 16 must be.
  if (gap ? have > 14 : have != 16) return false;
  std::vector<uint8_t> out(head);
  // The check above keeps head no longer than this size, so the resize only appends zeros and
  // never drops a byte.
  out.resize(16 - tail.size(), 0);
  out.insert(out.end(), tail.begin(), tail.end());
  *bytes = out;
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // Just one final dot goes, so "example.com." equals "example.com" while "example.com.." keeps a
  // dot and differs.
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool PlainName(const std::string& s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

bool NameMatches(const std::string& host, const std::string& entry) {
  const std::string h = Lower(host), e = Lower(entry);
  // The host must be plain before any comparison, so a host that itself holds "*" cannot equal a
  // wildcard entry.
  if (!PlainName(h) || e.empty()) return false;
  if (e.compare(0, 2, "*.") == 0) {
    const std::string rest = e.substr(2);
    // At least two labels after the wildcard, each one plain.
    if (!PlainName(rest) || rest.find('.') == std::string::npos || rest.front() == '.' ||
        rest.find("..") != std::string::npos) {
      return false;
    }
    const size_t dot = h.find('.');
    // Everything after the host's first dot must equal the rest. For "*.example.com",
    // "a.b.example.com" leaves "b.example.com" and fails; a host starting with a dot has an empty
    // first label and fails too.
    return dot != std::string::npos && dot > 0 && h.substr(dot + 1) == rest;
  }
  if (e.find('*') != std::string::npos) return false;
  return h == e;
}

// A PEM block's Base64, its line ends and blanks left out; false when it
// is no Base64 or holds nothing.
bool DecodePemBase64(const std::string& text, std::string* out) {
  std::string base64;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') base64 += c;
  }
  return Base64Decoded(base64, out) && !out->empty();
}

}  // namespace

bool ParseIpAddress(const std::string& text, std::vector<uint8_t>* bytes) {
  if (text.find(':') != std::string::npos) return ParseIpv6(text, bytes);
  return ParseIpv4(text, bytes);
}

bool HostMatchesCertificate(const std::string& host, const CertificateNames& names) {
  std::vector<uint8_t> address;
  if (ParseIpAddress(host, &address)) {
    for (const std::vector<uint8_t>& ip : names.ips) {
      if (ip == address) return true;
    }
    // An address stops here even when a dNSName entry spells out the same text.
    return false;
  }
  for (const std::string& entry : names.dns) {
    if (NameMatches(host, entry)) return true;
  }
  return false;
}

// A text without any certificate block gives true and an empty list, so a caller that needs a
// certificate must check the count. On false, `ders` may still hold the blocks decoded before the
// bad one.
bool PemCertificates(const std::string& pem, std::vector<std::string>* ders) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  ders->clear();
  for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const size_t from = at + kBegin.size();
    const size_t end = pem.find(kEnd, from);
    if (end == std::string::npos) return false;
    std::string der;
    if (!DecodePemBase64(pem.substr(from, end - from), &der)) return false;
    ders->push_back(der);
    // The search resumes after the end marker, so each block is taken once.
    at = end + kEnd.size();
  }
  return true;
}

}  // namespace zxservice
