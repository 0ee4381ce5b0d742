// The guards of the tools' network code (win32/guards.h's Scoped): a
// socket, a list of getaddrinfo, a certificate store, a certificate, a
// certificate chain. The library links none of them.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include "win32/guards.h"

struct SocketTraits {
  using Value = SOCKET;
  static Value None() { return INVALID_SOCKET; }
  static void Release(Value s) { closesocket(s); }
};
using ScopedSocket = Scoped<SocketTraits>;

struct AddressListTraits {
  using Value = addrinfo*;
  static Value None() { return nullptr; }
  static void Release(Value list) { freeaddrinfo(list); }
};
using ScopedAddressList = Scoped<AddressListTraits>;

struct CertStoreTraits {
  using Value = HCERTSTORE;
  static Value None() { return nullptr; }
  static void Release(Value store) { CertCloseStore(store, 0); }
};
using ScopedCertStore = Scoped<CertStoreTraits>;

struct CertificateTraits {
  using Value = PCCERT_CONTEXT;
  static Value None() { return nullptr; }
  static void Release(Value cert) { CertFreeCertificateContext(cert); }
};
using ScopedCertificate = Scoped<CertificateTraits>;

struct CertChainTraits {
  using Value = PCCERT_CHAIN_CONTEXT;
  static Value None() { return nullptr; }
  static void Release(Value chain) { CertFreeCertificateChain(chain); }
};
using ScopedCertChain = Scoped<CertChainTraits>;
