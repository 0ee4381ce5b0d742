/*
 * Decides whether a server's certificate may be accepted for a host, and builds the store of extra
 * roots from PEM text. CheckServerCertificate lets Windows build the chain, then judges its
 * validity time, its root and the host name in that order, and returns 0 only when all pass. The
 * store from OpenPemStore can be given to it as `trusted`, which lets a root unknown to the system
 * pass.
 */
#include "service/http/cert_check.h"

#include <vector>

#include "service/http/tls_trust.h"
#include "win32/net_guards.h"

namespace zxservice {
namespace {

// The subjectAltName entries of `cert`.
CertificateNames NamesOf(PCCERT_CONTEXT cert) {
  CertificateNames names;
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  // Without the extension, or when it cannot be decoded, the list stays empty; the subject's
  // common name is not used instead.
  if (ext == nullptr) return names;
  ScopedLocalBlock<CERT_ALT_NAME_INFO> info;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                           ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, info.Receive(),
                           &size)) {
    return names;
  }
  for (DWORD i = 0; i < info.get()->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = info.get()->rgAltEntry[i];
    if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && e.pwszDNSName != nullptr) {
      std::string name;
      bool ascii = true;
      for (const wchar_t* c = e.pwszDNSName; *c != 0; ++c) {
        // Names with other characters are dropped whole, since the narrowing below could turn them
        // into a different name: U+0161 would become "a" (0x61).
        if (*c < 0x21 || *c > 0x7e) ascii = false;
        name += static_cast<char>(*c);
      }
      if (ascii) names.dns.push_back(name);
    } else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
      // Kept as raw address bytes, 4 for IPv4 and 16 for IPv6, not as text.
      names.ips.emplace_back(e.IPAddress.pbData, e.IPAddress.pbData + e.IPAddress.cbData);
    }
  }
  return names;
}

}  // namespace

DWORD CheckServerCertificate(PCCERT_CONTEXT cert, HCERTSTORE trusted, const std::string& host) {
  if (cert == nullptr) return kCertificateNotChecked;
  // The chain's pieces: the file's certificates and what the server sent.
  const ScopedCertStore pool(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!pool.valid()) return kCertificateNotChecked;
  // Being in the pool only helps to find issuers; it makes no certificate trusted. That is decided
  // by the root lookup further down.
  if (trusted != nullptr) CertAddStoreToCollection(pool.get(), trusted, 0, 0);
  if (cert->hCertStore != nullptr) CertAddStoreToCollection(pool.get(), cert->hCertStore, 0, 0);
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  ScopedCertChain chain;
  // The null engine and null time mean the default chain engine and the current time. Success only
  // means that a chain was built; its faults are in TrustStatus.
  if (!CertGetCertificateChain(nullptr, cert, nullptr, pool.get(), &para, 0, nullptr,
                               chain.Receive()) ||
      chain.get()->cChain == 0 || chain.get()->rgpChain[0]->cElement == 0) {
    return kCertificateNotChecked;
  }
  // No revocation lists are asked for; a private CA seldom has one.
  DWORD status = chain.get()->TrustStatus.dwErrorStatus &
                 ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                     CERT_TRUST_IS_OFFLINE_REVOCATION);
  // Tested before the root, so an expired certificate under an unknown root is reported as out of
  // time.
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return kCertificateOutOfTime;
  // A root the system does not trust is good when it is one of the file's.
  const CERT_SIMPLE_CHAIN* simple = chain.get()->rgpChain[0];
  // The simple chain runs from the server's certificate at index 0 to the last issuer found.
  PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  // Equality, not a bit test: the untrusted root must be the only fault left. With a wrong usage
  // as well (0x20 | 0x10 = 0x30) the status stays and the certificate is refused.
  if (status == CERT_TRUST_IS_UNTRUSTED_ROOT && trusted != nullptr) {
    const ScopedCertificate found(CertFindCertificateInStore(trusted, X509_ASN_ENCODING, 0,
                                                             CERT_FIND_EXISTING, root, nullptr));
    if (found.valid()) status = 0;
  }
  // Also the answer for every other remaining fault, such as a bad signature or an incomplete
  // chain.
  if (status != 0) return kCertificateUntrustedRoot;
  if (!HostMatchesCertificate(host, NamesOf(cert))) return kCertificateNotForHost;
  return 0;
}

HCERTSTORE OpenPemStore(const std::string& pem, const std::string& from, std::string* why) {
  std::vector<std::string> ders;
  if (!PemCertificates(pem, &ders)) {
    *why = from + " holds a malformed certificate block";
    return nullptr;
  }
  ScopedCertStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store.valid()) {
    *why = "cannot make a certificate store";
    return nullptr;
  }
  size_t added = 0;
  for (const std::string& der : ders) {
    // Replacing lets a certificate that appears twice in the file pass instead of failing the add.
    // One bad block rejects the whole file.
    if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                          reinterpret_cast<const BYTE*>(der.data()),
                                          static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      *why = from + " holds a block that is not an X.509 certificate";
      return nullptr;
    }
    ++added;
  }
  // Reached when the text parsed but had no certificate block, so an empty store is never
  // returned.
  if (added == 0) {
    *why = from + " holds no certificate (PEM, -----BEGIN CERTIFICATE-----)";
    return nullptr;
  }
  // The caller now owns the store and must close it; on the earlier returns the guard closes it.
  return store.Take();
}

}  // namespace zxservice
