// TLS over Winsock through the platform's Schannel security package
// (SSPI), the thin part beside tls_records.h: a byte stream over a socket
// with the service's stall clock and a prompt cancel, and a TLS channel
// over any byte stream: the handshake (InitializeSecurityContext until
// done, extra bytes kept, a partial record waited for), the server's
// certificate checked by the service (cert_check.h) before the channel is
// ready, so before any byte of a request goes out; EncryptMessage and
// DecryptMessage on the channel's own buffers; a renegotiation (or, TLS
// 1.3, a post-handshake message) run through the handshake again; the
// server's close_notify told from a TCP end without it, which is a cut; our
// close_notify sent on Close(). TLS 1.2 and 1.3, where the platform has
// them (Wine 8: 1.2 only, docs/wine.md).
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/http/byte_stream.h"
#include "service/http/tls_records.h"

namespace zxservice {

// A TCP connection through Winsock: a non-blocking socket whose waits go
// in slices of 100 ms, so that a cancel is seen at once and the stall
// clock is the service's own.
class SocketStream : public ByteStream {
 public:
  SocketStream(DWORD stallMs, const std::atomic<bool>* cancel);
  // The stall time-out and the cancel flag from now on.
  void Watch(DWORD stallMs, const std::atomic<bool>* cancel) {
    stallMs_ = stallMs;
    cancel_ = cancel;
  }
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // Connects to `host`:`port`, trying each address it resolves to in turn,
  // each within the stall time-out.
  StreamStatus Connect(const std::string& host, uint16_t port);
  StreamStatus Send(const uint8_t* data, size_t size) override;
  StreamStatus Receive(uint8_t* into, size_t room, size_t* got) override;
  uint32_t error() const override { return error_; }
  void Close();

 private:
  enum class Wait { Ready, Stalled, Cancelled, Failed };
  Wait Await(bool write);
  // After a send or receive that did not go through: Ok when it only would
  // have blocked and the socket is ready now, else how it ended.
  StreamStatus AfterBlocked(bool write);
  SOCKET s_ = INVALID_SOCKET;
  DWORD stallMs_;
  const std::atomic<bool>* cancel_;
  DWORD error_ = 0;
};

// What the TLS channel checks the server against.
struct TlsPeer {
  std::string host;              // the URL's host: the server name sent (not for an address) and
                                 // the one its certificate must name
  HCERTSTORE trusted = nullptr;  // --ca-file's roots besides the system's; null: the system's only
};

class TlsChannel : public ByteStream {
 public:
  // Over `transport` (not owned, connected); a receive buffer of
  // `receiveBuffer` bytes (at least two records).
  explicit TlsChannel(ByteStream* transport, size_t receiveBuffer = 1024 * 1024);
  ~TlsChannel() override;
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // The handshake, then the service's check of the server's certificate.
  // Ready when the channel may carry a request.
  TlsOpen Open(const TlsPeer& peer);
  DWORD certificateError() const { return certificateError_; }
  // "TLS 1.2", "TLS 1.3" (or "TLS" when the package does not say).
  std::string protocol() const;

  // Encrypts `data` in records of the package's largest message and sends them.
  StreamStatus Send(const uint8_t* data, size_t size) override;
  // Plaintext as it comes (what has come of it, up to `room`: the records
  // received whole are decrypted one after another); End once the
  // server's close_notify has come, Cut
  // when the TCP stream ended without it (also after a record in part),
  // Failed for a record the package refuses, a malformed record or a
  // renegotiation that fails.
  StreamStatus Receive(uint8_t* into, size_t room, size_t* got) override;
  uint32_t error() const override { return error_; }
  // Sends our close_notify (once; best effort). The caller closes the socket.
  void Close();

 private:
  TlsOpen Handshake();
  TlsOpen Checked();  // the stream sizes and the certificate, after a handshake
  bool SendToken(const SecBuffer& token);
  TlsOpen FromStream(StreamStatus status);

  ByteStream* transport_;
  TlsReceiveBuffer in_;
  std::vector<uint8_t> out_;  // header, one message, trailer
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool haveCredentials_ = false, haveContext_ = false, closed_ = false;
  SecPkgContext_StreamSizes sizes_{};
  TlsPeer peer_;
  std::string target_;  // the server name sent: the host, or none for an address
  DWORD error_ = 0;
  DWORD certificateError_ = 0;
  StreamStatus deferred_ = StreamStatus::Ok;  // the end met after plaintext was handed out
};

}  // namespace zxservice
