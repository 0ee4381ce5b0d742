// Random TLS streams through the receive side of the TLS channel
// (tools/service/http/tls_records.h) with a stand-in for the security
// package: an application-data record "decrypts" in place to its body less
// a tag, an alert record to nothing (the close_notify as Wine's package
// gives it), a handshake record to nothing. Fed in pieces of sizes the input
// chooses and read out in pieces of others, the plaintext is exactly that
// of the whole records up to the close_notify, a malformed record or the
// end, and the stream ends as an independent reading says: a close_notify,
// or a cut (inside a record or not). The plaintext as it comes out, fed to
// the response head reader and the body reader after it (as the HTTP client
// reads an answer), reads as the whole plaintext does: the same head, the
// same body, the same end (whole, or cut short).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "service/http/body_reader.h"
#include "service/http/http_response.h"
#include "service/http/tls_records.h"

namespace {

using namespace zxservice;

struct Expected {
  std::string plain;
  bool closed = false, malformed = false, partial = false;
  size_t whole = 0;  // bytes of the whole records before the first that is not
};

// The stream read record by record, without the buffer.
Expected ReadIndependently(const uint8_t* data, size_t size, size_t tag) {
  Expected e;
  size_t at = 0;
  while (at < size) {
    const size_t left = size - at;
    const uint8_t type = data[at];
    if (type < 20 || type > 23 || (left >= 2 && data[at + 1] != 3)) {
      e.malformed = true;
      break;
    }
    if (left < 5) {
      e.partial = true;
      break;
    }
    const size_t length = static_cast<size_t>(data[at + 3]) << 8 | data[at + 4];
    if (length > kTlsMaxBody) {
      e.malformed = true;
      break;
    }
    if (left < 5 + length) {
      e.partial = true;
      break;
    }
    if (!e.closed) {
      if (type == kTlsApplicationData && length > tag)
        e.plain.append(reinterpret_cast<const char*>(data + at + 5), length - tag);
      if (type == kTlsAlert) e.closed = true;
    }
    at += 5 + length;
    if (!e.closed) e.whole = at;
  }
  return e;
}

struct Result {
  std::string plain;
  TlsEnd end = TlsEnd::Open;
  bool malformed = false, inRecord = false;
};

Result ReadThroughBuffer(const uint8_t* data, size_t size, size_t tag, size_t piece,
                         size_t take, size_t capacity) {
  TlsReceiveBuffer b(capacity);
  Result r;
  size_t sent = 0;
  for (size_t rounds = 0;; ++rounds) {
    ZX_FUZZ_FAIL_IF(rounds > 4 * size + 100);
    uint8_t out[512];
    const size_t n = b.TakePlain(out, std::min(take, sizeof(out)));
    if (n > 0) {
      r.plain.append(reinterpret_cast<char*>(out), n);
      continue;
    }
    uint8_t* record = nullptr;
    size_t recordSize = 0;
    TlsRecordHead head;
    const RecordScan scan = b.Front(&record, &recordSize, &head);
    if (scan == RecordScan::Malformed) {
      r.malformed = true;
      break;
    }
    if (scan == RecordScan::Whole) {
      ZX_FUZZ_FAIL_IF(recordSize != kTlsHeader + head.length);
      const size_t length =
          head.type == kTlsApplicationData && head.length > tag ? head.length - tag : 0;
      ZX_FUZZ_FAIL_IF(!b.Decrypted(DecryptResult::Data, record + kTlsHeader, length, 0));
      continue;
    }
    if (b.end() != TlsEnd::Open) break;
    if (sent == size) {
      b.StreamEnded();
      continue;
    }
    size_t room = 0;
    uint8_t* into = b.Room(&room);
    ZX_FUZZ_FAIL_IF(room == 0);
    const size_t count = std::min({room, piece, size - sent});
    memcpy(into, data + sent, count);
    b.Received(count);
    sent += count;
  }
  r.end = b.end();
  r.inRecord = b.endedInRecord();
  return r;
}

struct AsHttp {
  HeadState head = HeadState::NeedMore;
  std::string end;  // how the body ends: "ok", "cut short", a failure; "-" without a head
  std::string body;
  bool failed() const { return end != "ok" && end != "cut short" && end != "-"; }
};

// The plaintext read by the head reader and then the body reader, fed in
// pieces of `piece` bytes: the head's state, the body, and how it ends.
AsHttp ReadAsHttp(const std::string& plain, size_t piece) {
  HeadReader head;
  HeadState h = HeadState::NeedMore;
  std::unique_ptr<BodyReader> reader;
  std::string body;
  HttpOutcome outcome = HttpOutcome::Ok;
  for (size_t at = 0; at < plain.size();) {
    const size_t n = std::min(piece, plain.size() - at);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(plain.data()) + at;
    size_t used = 0;
    if (h == HeadState::NeedMore) {
      h = head.Feed(p, n, &used);
      ZX_FUZZ_FAIL_IF(used > n);
      if (h == HeadState::Done) {
        const BodyPlace place = PlaceBody(head.head(), 0, UINT64_MAX);
        reader.reset(new BodyReader(BodyOf("https://h/", head.head(), place),
                                    head.head().chunked ? BodyCoding::Chunked : BodyCoding::Plain, UINT64_MAX));
      }
      if (used == 0 && h == HeadState::NeedMore) break;
      at += used == 0 ? n : used;
      continue;
    }
    if (reader == nullptr || reader->Whole() || outcome != HttpOutcome::Ok) break;
    const BodyPiece got = reader->Take(p, reader->Room(n));
    ZX_FUZZ_FAIL_IF(got.used > n);
    outcome = got.outcome;
    body.append(reinterpret_cast<const char*>(got.bytes), got.length);
    if (got.used == 0) break;
    at += got.used;
  }
  AsHttp a;
  a.head = h;
  a.end = reader == nullptr ? "-" : outcome != HttpOutcome::Ok ? HttpOutcomeText(outcome)
                                                               : HttpOutcomeText(reader->AtEnd());
  a.body = body;
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // The first bytes choose the tag, the receive pieces and the read pieces.
  const size_t tag = data[0] % 32;
  const size_t piece = 1 + (static_cast<size_t>(data[1]) * 97) % 20000;
  const size_t take = 1 + data[2] * 3;
  data += 3;
  size -= 3;

  const Expected e = ReadIndependently(data, size, tag);
  bool malformed = false;
  ZX_FUZZ_FAIL_IF(WholeRecords(data, size, &malformed) > size);

  for (const size_t capacity : {size_t{0}, size_t{100000}}) {
    const Result r = ReadThroughBuffer(data, size, tag, piece, take, capacity);
    ZX_FUZZ_FAIL_IF(r.plain != e.plain);
    ZX_FUZZ_FAIL_IF(r.malformed != (e.malformed && !e.closed));
    if (e.closed) {
      ZX_FUZZ_FAIL_IF(r.end != TlsEnd::CloseNotify);
    } else if (!e.malformed) {
      ZX_FUZZ_FAIL_IF(r.end != TlsEnd::Cut);
      ZX_FUZZ_FAIL_IF(r.inRecord != e.partial);
    }
  }
  // Whole records up to the first that is not whole, a close_notify not counting as an end.
  if (!e.closed) {
    ZX_FUZZ_FAIL_IF(WholeRecords(data, size, &malformed) != e.whole);
    ZX_FUZZ_FAIL_IF(malformed != e.malformed);
  }
  // The same head and end in any pieces; the same body, but for a failure
  // (a malformed chunk), where the pieces before it have gone on already.
  const AsHttp pieces = ReadAsHttp(e.plain, piece), whole = ReadAsHttp(e.plain, e.plain.size() + 1);
  ZX_FUZZ_FAIL_IF(pieces.head != whole.head || pieces.end != whole.end);
  ZX_FUZZ_FAIL_IF(whole.failed() ? pieces.body.compare(0, whole.body.size(), whole.body) != 0
                                 : pieces.body != whole.body);
  return 0;
}
