// The service's own check of an https:// server's certificate, made by its
// TLS channel (tls_channel.h): the chain built with the system's store
// and the service's --ca-file certificates, every certificate of it in its
// validity time and fit for server authentication, and the host named by
// the subjectAltName (tls_trust.h). Win32 (crypt32).
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>

namespace zxservice {

// Why a certificate is refused, by the platform's WinINet/WinHTTP numbers for the same reasons
// (the console line names the reason by its number).
constexpr DWORD kCertificateUntrustedRoot = 12045;  // no chain to a trusted root
constexpr DWORD kCertificateOutOfTime = 12037;      // a certificate of the chain out of its validity time
constexpr DWORD kCertificateNotForHost = 12038;     // the host is not one it names
constexpr DWORD kCertificateNotChecked = 12169;     // no certificate or no chain to check

// 0 when `cert` (with the certificates its store holds: those the server
// sent) chains to a root of the system's store or to one of `trusted`
// (null: the system's only; one the server sends along counts only when
// `trusted` holds it too), no certificate of the chain is out of its
// validity time, badly signed or not for server authentication (one
// without extended key usage is), and `host` is one its subjectAltName
// names; else the reason. No revocation lists are asked for.
DWORD CheckServerCertificate(PCCERT_CONTEXT cert, HCERTSTORE trusted, const std::string& host);

// A memory store with the certificates of PEM text (`from` names it in
// the reasons): null, with the reason in *why, when a block is malformed,
// is not an X.509 certificate, or there is none.
HCERTSTORE OpenPemStore(const std::string& pem, const std::string& from, std::string* why);

}  // namespace zxservice
