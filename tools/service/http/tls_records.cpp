/*
 * Frames TLS records and keeps the offsets of one receive buffer in which records are decrypted in
 * place. Bytes enter through Room() and Received(); Front() offers a whole record, Decrypted()
 * notes where its plaintext lies, and TakePlain() drains it before Front() offers another. The
 * offsets keep the order plain_ <= plainEnd_ <= cipher_ <= cipherEnd_ <= capacity_, which the
 * moves and subtractions here rely on.
 */
#include "service/http/tls_records.h"

#include <algorithm>
#include <cstring>

namespace zxservice {

RecordScan ScanRecord(const uint8_t* data, size_t size, TlsRecordHead* head, size_t* needed) {
  // Type and version are tested as soon as their byte is there, so a stream that is not TLS is
  // refused at once instead of waiting for a full header.
  if (size >= 1 && (data[0] < kTlsChangeCipherSpec || data[0] > kTlsApplicationData))
    return RecordScan::Malformed;
  if (size >= 2 && data[1] != 3) return RecordScan::Malformed;
  if (size < kTlsHeader) {
    *needed = kTlsHeader;
    return RecordScan::NeedMore;
  }
  TlsRecordHead h;
  h.type = data[0];
  h.major = data[1];
  h.minor = data[2];
  // The length is big-endian: bytes 0x01 0x02 give 258, so the record needs 263 bytes with its
  // header.
  h.length = static_cast<size_t>(data[3]) << 8 | data[4];
  // Bounding the body here is what lets a buffer of two longest records hold any record that
  // passes.
  if (h.length > kTlsMaxBody) return RecordScan::Malformed;
  *needed = kTlsHeader + h.length;
  *head = h;
  return size >= *needed ? RecordScan::Whole : RecordScan::NeedMore;
}

size_t WholeRecords(const uint8_t* data, size_t size, bool* malformed) {
  *malformed = false;
  size_t at = 0;
  for (;;) {
    TlsRecordHead head;
    size_t needed = 0;
    const RecordScan scan = ScanRecord(data + at, size - at, &head, &needed);
    if (scan != RecordScan::Whole) {
      *malformed = scan == RecordScan::Malformed;
      return at;
    }
    // A whole record is at least the five header bytes, so the loop moves on each time and ends
    // when the rest, even an empty rest, is not whole.
    at += needed;
  }
}

TlsReceiveBuffer::TlsReceiveBuffer(size_t capacity)
    : bytes_(new uint8_t[std::max(capacity, 2 * kTlsMaxRecord)]),
      capacity_(std::max(capacity, 2 * kTlsMaxRecord)) {}

void TlsReceiveBuffer::Compact() {
  const size_t plain = PlainSize(), cipher = CiphertextSize();
  // Plaintext moves first: it lies before the ciphertext, so its new place cannot overwrite
  // ciphertext still to be moved. Old and new ranges may overlap, hence memmove. Pointers handed
  // out earlier are stale afterwards.
  if (plain > 0) memmove(bytes_.get(), bytes_.get() + plain_, plain);
  if (cipher > 0) memmove(bytes_.get() + plain, bytes_.get() + cipher_, cipher);
  plain_ = 0;
  plainEnd_ = plain;
  cipher_ = plain;
  cipherEnd_ = plain + cipher;
}

uint8_t* TlsReceiveBuffer::Room(size_t* size) {
  TlsRecordHead head;
  size_t needed = 0;
  const RecordScan scan = ScanRecord(Ciphertext(), CiphertextSize(), &head, &needed);
  // The front record must fit from where it starts; and a receive into a
  // sliver of room would cost a round trip for a few bytes.
  const bool fits = scan != RecordScan::NeedMore || cipher_ + needed <= capacity_;
  // After compacting, at most one record's plaintext precedes the front record, so the minimum
  // capacity has space for both.
  if (!fits || capacity_ - cipherEnd_ < capacity_ / 4) Compact();
  *size = capacity_ - cipherEnd_;
  return bytes_.get() + cipherEnd_;
}

void TlsReceiveBuffer::Received(size_t n) {
  cipherEnd_ += std::min(n, capacity_ - cipherEnd_);
}

bool TlsReceiveBuffer::KeepLast(size_t extra) {
  if (extra > CiphertextSize()) return false;
  cipher_ = cipherEnd_ - extra;
  // With no plaintext waiting, the empty range follows the ciphertext start, so the offsets stay
  // in order.
  if (PlainSize() == 0) plain_ = plainEnd_ = cipher_;
  return true;
}

RecordScan TlsReceiveBuffer::Front(uint8_t** record, size_t* size, TlsRecordHead* head) {
  // After a close this stays NeedMore for good, so a caller must look at end() before it receives
  // again.
  if (PlainSize() > 0 || closed_) return RecordScan::NeedMore;
  size_t needed = 0;
  const RecordScan scan = ScanRecord(Ciphertext(), CiphertextSize(), head, &needed);
  if (scan == RecordScan::Whole) {
    *record = Ciphertext();
    *size = needed;
  }
  return scan;
}

bool TlsReceiveBuffer::Decrypted(DecryptResult kind, const uint8_t* data, size_t length,
                                 size_t extra) {
  TlsRecordHead head;
  size_t size = 0;
  // The front record is scanned again, so the buffer must not have been compacted or consumed
  // since Front(). Every refusal comes before the first offset is written.
  if (PlainSize() > 0 || closed_ ||
      ScanRecord(Ciphertext(), CiphertextSize(), &head, &size) != RecordScan::Whole || extra > size)
    return false;
  // Unread bytes stay ciphertext: a record of 60 bytes at offset 100 with 10 extra leaves cipher_
  // at 150.
  const size_t readEnd = cipher_ + size - extra;
  if (kind == DecryptResult::Expired) length = 0;
  if (length > 0) {
    // Compared as numbers: `data` may point anywhere.
    const uintptr_t base = reinterpret_cast<uintptr_t>(bytes_.get());
    const uintptr_t at = reinterpret_cast<uintptr_t>(data);
    // The length is compared with the space left after `at`, since adding it to `at` could wrap
    // around.
    if (at < base + cipher_ || at > base + readEnd || length > base + readEnd - at) return false;
    plain_ = static_cast<size_t>(at - base);
    plainEnd_ = plain_ + length;
  }
  cipher_ = readEnd;
  if (length == 0) plain_ = plainEnd_ = cipher_;
  // Windows says Expired; Wine decrypts the close_notify alert to nothing
  // (any other alert is an error of the package there).
  if (kind == DecryptResult::Expired ||
      (kind == DecryptResult::Data && length == 0 && head.type == kTlsAlert)) {
    closed_ = true;
    cipher_ = cipherEnd_;
    plain_ = plainEnd_ = cipher_;
  }
  return true;
}

size_t TlsReceiveBuffer::TakePlain(uint8_t* into, size_t room) {
  const size_t n = std::min(room, PlainSize());
  if (n > 0) memcpy(into, bytes_.get() + plain_, n);
  plain_ += n;
  return n;
}

TlsEnd TlsReceiveBuffer::end() const {
  if (closed_) return TlsEnd::CloseNotify;
  return streamEnded_ ? TlsEnd::Cut : TlsEnd::Open;
}

}  // namespace zxservice
