// TLS records as a client's receive side sees them, as pure code: how many
// bytes a record needs, which leading bytes are whole records for the
// security package, where decrypted bytes lie in the receive buffer and what
// is still ciphertext, and how the stream ended: with the server's
// close_notify, or cut by the end of the TCP stream without one. No platform
// calls, so it is unit-tested and fuzzed natively; tls_channel.cpp does the
// SSPI and Winsock calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zxservice {

constexpr size_t kTlsHeader = 5;
// The longest record body a peer may send: 2^14 bytes of plaintext and
// 2,048 of expansion (TLS 1.2; TLS 1.3 allows 256).
constexpr size_t kTlsMaxBody = 16384 + 2048;
constexpr size_t kTlsMaxRecord = kTlsHeader + kTlsMaxBody;

// The content types a record may carry in its (clear) header.
constexpr uint8_t kTlsChangeCipherSpec = 20;
constexpr uint8_t kTlsAlert = 21;
constexpr uint8_t kTlsHandshake = 22;
constexpr uint8_t kTlsApplicationData = 23;

struct TlsRecordHead {
  uint8_t type = 0;
  uint8_t major = 0, minor = 0;
  size_t length = 0;  // of the body
};

enum class RecordScan { NeedMore, Whole, Malformed };

// Reads the record at the start of `data`. Whole, with *head, when all of
// it is there; NeedMore, with *needed the bytes the record needs in all
// (kTlsHeader until its header is whole), when it is not; Malformed for a
// content type other than the four above, a major version other than 3 or
// a body longer than kTlsMaxBody. *needed is the record's size when Whole.
RecordScan ScanRecord(const uint8_t* data, size_t size, TlsRecordHead* head, size_t* needed);

// The bytes of the whole records at the start of `data`: what a handshake
// step may be given (the platform's package refuses a partial record, and
// under Wine reads its header past the bytes given). *malformed says that
// the first record that is not whole will never be.
size_t WholeRecords(const uint8_t* data, size_t size, bool* malformed);

// What the security package made of the record it was given
// (DecryptMessage).
enum class DecryptResult {
  Data,         // its plaintext (maybe none) lies inside the record
  Expired,      // the peer closed the TLS session (SEC_I_CONTEXT_EXPIRED)
  Renegotiate,  // the peer asks for a handshake (SEC_I_RENEGOTIATE)
};

// How the TLS stream stands.
enum class TlsEnd {
  Open,
  CloseNotify,  // the server's close_notify came: a clean end
  Cut,          // the TCP stream ended without it (a cut, never an end)
};

// The receive buffer of one TLS connection: ciphertext comes in at the
// end, whole records at the front are decrypted in place by the package,
// and their plaintext is read out before the next one is decrypted.
// Layout: [read][plaintext waiting][rest of its record][ciphertext][room].
class TlsReceiveBuffer {
 public:
  // `capacity` is raised to at least two records of the longest size.
  explicit TlsReceiveBuffer(size_t capacity);

  // Where to receive ciphertext into: the room after it, once what is kept
  // has been moved to the front when the room is less than the record at
  // the front still needs, or less than a quarter of the buffer. Never
  // less than that record needs.
  uint8_t* Room(size_t* size);
  // `n` bytes were received into Room().
  void Received(size_t n);

  // The ciphertext not yet given to the package.
  uint8_t* Ciphertext() { return bytes_.get() + cipher_; }
  size_t CiphertextSize() const { return cipherEnd_ - cipher_; }
  // After a handshake step (InitializeSecurityContext) was given the
  // ciphertext: it left `extra` bytes at its end unread (SECBUFFER_EXTRA).
  // False, and nothing changes, when extra is more than there is.
  bool KeepLast(size_t extra);

  // The record at the front of the ciphertext, while no plaintext waits:
  // Whole with *record and *size set (decrypt it in place), NeedMore (then
  // receive into Room()), or Malformed. NeedMore while plaintext waits.
  RecordScan Front(uint8_t** record, size_t* size, TlsRecordHead* head);
  // After the package was given the front record: what it made of it, its
  // plaintext (`data`, `length`: inside that record; none for Expired) and
  // the bytes at the record's end it did not read (`extra`, usually 0).
  // Under Wine the server's close_notify is an alert record decrypted to
  // nothing (Windows answers Expired); either ends the stream cleanly, and
  // whatever follows is ignored. False, and nothing changes, when the
  // plaintext or extra do not lie inside the record, or no record was
  // whole.
  bool Decrypted(DecryptResult kind, const uint8_t* data, size_t length, size_t extra);

  // Plaintext waiting to be read.
  size_t PlainSize() const { return plainEnd_ - plain_; }
  // Copies up to `room` bytes of waiting plaintext to `into`; the count.
  size_t TakePlain(uint8_t* into, size_t room);

  // The TCP stream has ended (its last byte received, or reset). The
  // records that came whole before it are still read; once they are, the
  // stream is cut unless one of them (or an earlier one) was the
  // close_notify.
  void StreamEnded() { streamEnded_ = true; }
  // CloseNotify once the close_notify was decrypted; else Cut once the
  // stream ended; else Open.
  TlsEnd end() const;
  // The stream ended with ciphertext of a record that never became whole.
  bool endedInRecord() const { return end() == TlsEnd::Cut && CiphertextSize() > 0; }

 private:
  void Compact();
  // Not zeroed: only what was received is ever read.
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_;
  size_t plain_ = 0, plainEnd_ = 0;   // plaintext waiting
  size_t cipher_ = 0, cipherEnd_ = 0; // ciphertext
  bool closed_ = false;       // the close_notify came
  bool streamEnded_ = false;  // the TCP stream ended
};

}  // namespace zxservice
