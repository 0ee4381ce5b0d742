// The rig's loopback HTTPS server: tls_server.py (copied next to the test
// programs), run by the system's python3 as a Unix process started through
// Wine. It makes its own CA and server certificates with openssl in a folder
// of the build directory, listens on 127.0.0.1 on free ports (one per
// certificate), serves files of its www folder, and stops and removes its
// folder when this object goes (its control connection closes; the process
// is ended by its id if it does not).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace rig {

// The server certificates it holds, each on a port of its own.
enum class TlsCert {
  Good,       // DNS:localhost, IP:127.0.0.1
  OtherName,  // DNS:other.invalid
  WrongIp,    // IP:127.0.0.2 and a DNS entry "127.0.0.1"
  Expired,    // DNS:localhost, IP:127.0.0.1, valid only in January 2025
  OtherCa,    // DNS:localhost, IP:127.0.0.1, from another CA, sent along as its chain's root
};

class TlsServer {
 public:
  TlsServer();
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  bool ok() const { return control_ != INVALID_SOCKET; }
  // The CA that issued every server certificate (PEM), as a Windows path.
  std::string caFile() const { return folder_ + "ca.pem"; }
  // Serves `bytes` as /NAME (and /chunked/NAME, /chunked-cut/NAME, /cut/NAME,
  // /cut-notify/NAME, /cut-once/NAME, /trickle/NAME, /hold/NAME, /keep/NAME,
  // /renegotiate/NAME: tls_server.py); false when it cannot be written.
  bool Serve(const std::string& name, const std::string& bytes);
  // The requests it has answered: "TARGET range=RANGE if-range=IF-RANGE".
  std::vector<std::string> Requests() const;
  // The connections that have ended: "requests=N close_notify=yes|no
  // protocol=VERSION" (close_notify: the client's came). Waits up to
  // `waitMs` for at least `atLeast` of them.
  std::vector<std::string> Connections(size_t atLeast = 0, DWORD waitMs = 10000) const;
  // "https://HOST:PORT" + path for the port of `cert`.
  std::string Url(TlsCert cert, const std::string& host, const std::string& path) const;
  // A port of the good certificate whose connections are TLS in front of
  // plain ones to 127.0.0.1:`plainPort` (an HttpServer's), byte for byte:
  // its end of stream a cut (no close_notify), its reset a reset; 0 when
  // the server gave none.
  uint16_t Front(uint16_t plainPort);

 private:
  std::string folder_;  // with trailing "\"
  std::map<std::string, uint16_t> ports_;
  unsigned long pid_ = 0;
  SOCKET control_ = INVALID_SOCKET;
};

}  // namespace rig
