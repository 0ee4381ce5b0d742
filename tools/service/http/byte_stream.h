// What the service's HTTP client talks through, as pure interfaces: a byte
// stream (a TCP connection, or TLS over one), a connection to a server or a
// proxy (TCP, and TLS over it once started), and the connector that opens
// connections. The client (http11_client.h) is pure code over them; the
// service gives it Winsock and Schannel (tls_channel.h, win32_connector.h),
// the native tests a scripted web.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "service/http/http_get.h"

namespace zxservice {

enum class StreamStatus {
  Ok,
  End,        // the peer's clean end: TCP's end of a socket, the close_notify of TLS
  Cut,        // TLS only: the TCP stream ended without the close_notify
  Stalled,    // no byte for the stall time-out
  Cancelled,
  Failed,     // error() says why
};
const char* StreamStatusName(StreamStatus status);

// Bytes to and from a peer.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Writes all of `data`.
  virtual StreamStatus Send(const uint8_t* data, size_t size) = 0;
  // Waits until bytes have come and takes what has, up to `room`: Ok with
  // *got > 0, or another status with *got 0.
  virtual StreamStatus Receive(uint8_t* into, size_t room, size_t* got) = 0;
  // The system's error of the last Failed (a Winsock or SSPI status).
  virtual uint32_t error() const = 0;
};

// How a TLS handshake ended.
enum class TlsOpen {
  Ready,
  CertificateRefused,  // the service's check refused the server's certificate
  HandshakeFailed,     // the package's status, or the stream's error
  ConnectionClosed,    // the server closed the connection during the handshake
  Stalled,
  Cancelled,
};

// One connection to a server or a proxy.
class Connection {
 public:
  virtual ~Connection() = default;  // closes it (without TLS's close_notify: Close sends that)
  // The stall time-out and the cancel flag of the request it serves now.
  virtual void Watch(uint32_t stallMs, HttpCancel* cancel) = 0;
  // The request's and the answer's bytes: through TLS once StartTls was Ready.
  virtual ByteStream& stream() = 0;
  // The TLS handshake with the server of `host` over this connection, then
  // the service's check of its certificate for `host`: Ready before any
  // byte of a request may go. *error: the reason of a refused certificate,
  // or the package's or the stream's error.
  virtual TlsOpen StartTls(const std::string& host, uint32_t* error) = 0;
  // An orderly end: TLS's close_notify (when started), then the close.
  virtual void Close() = 0;
};

// Opens connections.
class Connector {
 public:
  virtual ~Connector() = default;
  // A new TCP connection to `host`:`port` (each of its addresses tried in
  // turn, each within `stallMs`): Ok with *out, else Cancelled, Stalled or
  // Failed with the system's error in *error.
  virtual StreamStatus Connect(const std::string& host, uint16_t port, uint32_t stallMs,
                               HttpCancel* cancel, std::unique_ptr<Connection>* out,
                               uint32_t* error) = 0;
};

}  // namespace zxservice
