// Random request bodies for every function of the reference service, read as
// it reads them (wire::ReadBody, by the protocol's table): no read outside the
// body (ASan would stop the run), every item handed back lies inside it, and
// the names derived from the bytes stay plain, also percent-decoded, and
// never name a device. The same bytes as an HTTP server's answer: the head
// reader and the chunk decoder stay in their bounds and read the same fed
// whole or byte by byte; a head's Content-Range, Retry-After and validators
// read into what a download may act on; the body after the head, read as
// both clients read it, ends the same whole or byte by byte and never
// hands on more than its length, its span or the caller's bound.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/engine/download_naming.h"
#include "service/http/body_reader.h"
#include "service/http/http_response.h"
#include "service/http/url_encode.h"
#include "service/pipe/request_parse.h"
#include "wire/body.h"
#include "wire/frame.h"
#include "wire/functions.h"

namespace {

const uint8_t* g_begin;
const uint8_t* g_end;

void CheckInside(const wire::Item& item) {
  if (item.length == 0) return;
  if (item.bytes < g_begin || item.bytes > g_end ||
      item.length > static_cast<size_t>(g_end - item.bytes))
    abort();
  // Touch every byte: ASan checks the range for real.
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < item.length; ++i) sink = sink ^ item.bytes[i];
}

// A name that could leave the content folder or reach a device.
bool Escapes(const std::string& name) {
  if (name.find("..\\") == 0 || name.find("../") == 0 || name == ".." || name[0] == '\\' ||
      name[0] == '/' || name.find(':') != std::string::npos ||
      name.find("/../") != std::string::npos || name.find("\\..\\") != std::string::npos)
    return true;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find_first_of("\\/", start);
    if (zxservice::IsDeviceComponent(name.substr(start, end - start))) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// What a head says of ranges and retries: a body placed where a download
// may put it, a Retry-After that is bounded.
void CheckRanges(const zxservice::ResponseHead& h) {
  using namespace zxservice;
  if (h.contentRangeValid) {
    const ContentRange& r = h.contentRange;
    if ((!r.hasSpan && !r.hasTotal) || (r.hasSpan && r.last < r.first) ||
        (r.hasSpan && r.hasTotal && r.last >= r.total))
      abort();
  }
  for (const uint64_t from : {uint64_t{0}, uint64_t{1}, h.contentRange.first}) {
    const BodyPlace p = PlaceBody(h, from, UINT64_MAX);
    if (h.status != 206 && (!p.fits || p.offset != 0)) abort();
    if (h.status == 206 && p.fits && (from == 0 || p.offset != from || !p.hasTotal || p.total <= from))
      abort();
  }
  uint64_t ms = 0;
  if (RetryAfterMs(h, 0, &ms) != h.hasRetryAfter || ms > (UINT64_C(1) << 40) * 1000) abort();
  const std::string v = ResumeValidator(h.etag, h.lastModified);
  if (!v.empty() && v != h.etag && v != h.lastModified) abort();
}

// The body `data` as a client reads it, in pieces of `piece` bytes; what it
// handed on.
zxservice::HttpOutcome ReadBody(const zxservice::HttpBody& b, zxservice::BodyCoding coding,
                                uint64_t maxBytes, const uint8_t* data, size_t size, size_t piece,
                                std::string* out) {
  using namespace zxservice;
  BodyReader reader(b, coding, maxBytes);
  for (size_t at = 0;;) {
    if (reader.Whole()) return reader.AtEnd();
    if (at == size) return reader.AtEnd();
    const size_t room = reader.Room(std::min(piece, size - at));
    if (room == 0) abort();  // a body that is not whole always has room
    const BodyPiece p = reader.Take(data + at, room);
    if (p.used > room) abort();
    if (p.outcome != HttpOutcome::Ok) return p.outcome;
    if (coding == BodyCoding::Plain && p.bytes != data + at) abort();
    out->append(reinterpret_cast<const char*>(p.bytes), p.length);
    if (reader.received() != out->size()) abort();
    at += p.used;
  }
}

// The body after a 2xx head, as the client reads it.
void CheckBody(const zxservice::ResponseHead& h, const uint8_t* data, size_t size) {
  using namespace zxservice;
  if (h.status < 200 || h.status > 299) return;
  const uint64_t asked = h.status == 206 && h.contentRangeValid ? h.contentRange.first : 0;
  const BodyPlace place = PlaceBody(h, asked, UINT64_MAX);
  if (!place.fits) return;
  const HttpBody body = BodyOf("http://h/", h, place);
  // A bound the input chooses (its size), or none.
  for (const uint64_t maxBytes : {UINT64_MAX, body.offset + size / 2}) {
    {
      const BodyCoding coding = h.chunked ? BodyCoding::Chunked : BodyCoding::Plain;
      std::string whole, bytewise;
      const HttpOutcome a = ReadBody(body, coding, maxBytes, data, size, size + 1, &whole);
      const HttpOutcome b = ReadBody(body, coding, maxBytes, data, size, 1, &bytewise);
      // An answer that ends (whole or cut) ends so in any pieces; one that
      // fails fails in any pieces, but which bound it meets first (its span
      // or the caller's) and how much went on before depend on them: one
      // is the start of the other.
      const bool ended = a == HttpOutcome::Ok || a == HttpOutcome::CutShort;
      if (ended != (b == HttpOutcome::Ok || b == HttpOutcome::CutShort)) abort();
      if (ended ? a != b || whole != bytewise : bytewise.compare(0, whole.size(), whole) != 0)
        abort();
      for (const std::string* out : {&whole, &bytewise}) {
        if (body.sized && out->size() > body.length) abort();
        if (body.offset + out->size() > maxBytes) abort();
        if (coding == BodyCoding::Plain &&
            memcmp(out->data(), data, out->size()) != 0)
          abort();
      }
      if (a == HttpOutcome::Ok && body.sized && whole.size() != body.length) abort();
    }
  }
}

void CheckHttp(const uint8_t* data, size_t size) {
  using namespace zxservice;
  // Whole, then byte by byte: the same state, the same bytes taken.
  zxservice::HeadReader whole, bytewise;
  size_t usedWhole = 0;
  const HeadState a = whole.Feed(data, size, &usedWhole);
  if (usedWhole > size) abort();
  HeadState b = HeadState::NeedMore;
  size_t usedBytewise = 0;
  for (size_t i = 0; i < size && b == HeadState::NeedMore; ++i) {
    size_t used = 0;
    b = bytewise.Feed(data + i, 1, &used);
    usedBytewise += used;
  }
  if (a != b || usedWhole != usedBytewise) abort();
  if (a == HeadState::Done && (whole.head().status < 100 || whole.head().status > 999)) abort();
  if (usedWhole > kMaxResponseHead + 1) abort();
  if (a == HeadState::Done) {
    CheckRanges(whole.head());
    CheckBody(whole.head(), data + usedWhole, size - usedWhole);
  }

  ChunkDecoder one, two;
  std::string outOne, outTwo;
  size_t usedOne = 0;
  const ChunkState c = one.Feed(data, size, &outOne, &usedOne);
  if (usedOne > size || outOne.size() > usedOne) abort();
  ChunkState d = ChunkState::More;
  size_t usedTwo = 0;
  for (size_t i = 0; i < size && d == ChunkState::More; ++i) {
    size_t used = 0;
    d = two.Feed(data + i, 1, &outTwo, &used);
    usedTwo += used;
  }
  if (c != d || outOne != outTwo || (c != ChunkState::Malformed && usedOne != usedTwo)) abort();

  const std::string text(reinterpret_cast<const char*>(data), size);
  HttpUrl u;
  if (ParseHttpUrl(text, &u) && (u.target.empty() || u.target[0] != '/' || u.port == 0 ||
                                 u.host.empty()))
    abort();
  // Header values as they stand: a range that parses is ordered and inside
  // its total; a date is one of the calendar's (1970 to 9999 at most).
  ContentRange range;
  if (ParseContentRange(text, &range) &&
      ((!range.hasSpan && !range.hasTotal) || (range.hasSpan && range.last < range.first) ||
       (range.hasSpan && range.hasTotal && range.last >= range.total)))
    abort();
  int64_t when = 0;
  if (ParseHttpDate(text, &when) && (when < -INT64_C(62167219200) || when > INT64_C(253402300800)))
    abort();
  const std::string resolved = ResolveLocation("http://h:81/a/b?c", text);
  if (ParseHttpUrl(resolved, &u) && !SameServer(resolved, "http://h:81/") &&
      text.find("//") == std::string::npos)
    abort();
}

// A download's file name: at most 100 bytes, no leading dot, and of ASCII
// only letters, digits, ".", "-" and "_" (characters beyond ASCII are kept).
bool PlainLeaf(const std::string& leaf) {
  if (leaf.size() > 100 || (!leaf.empty() && leaf[0] == '.')) return false;
  for (const char c : leaf) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
    if (!plain) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zxservice;
  // The body lives in a block of its own size so that ASan sees any overrun.
  auto* body = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size != 0) memcpy(body, data, size);
  g_begin = body;
  g_end = body + size;
  const uint32_t n = static_cast<uint32_t>(size);

  wire::RequestOf<kFnSetUrlPath> r1;
  if (wire::ReadBody(body, n, &r1)) CheckInside(r1.path);
  wire::RequestOf<kFnGetDataFile> r2;
  if (wire::ReadBody(body, n, &r2)) {
    CheckInside(r2.name);
    const std::string name = ItemText(r2.name);
    if (ContentNameAllowed(name) && (Escapes(name) || Escapes(PercentDecoded(name)))) abort();
  }
  wire::RequestOf<kFnConnectIo> r6;
  if (wire::ReadBody(body, n, &r6)) {
    CheckInside(r6.data1);
    CheckInside(r6.data2);
    CheckInside(r6.text);
  }
  wire::RequestOf<kFnStartDownload> r10;
  if (wire::ReadBody(body, n, &r10)) {
    CheckInside(r10.url);
    const std::string leaf = DownloadLeafName(ItemText(r10.url));
    if (!PlainLeaf(leaf) || IsDeviceComponent(leaf)) abort();
  }
  wire::RequestOf<kFnWaitDownload> r11;
  if (wire::ReadBody(body, n, &r11)) CheckInside(r11.text);
  wire::RequestOf<kFnCancelDownload> r12;
  wire::ReadBody(body, n, &r12);
  // Every function's limit takes at least its fixed fields.
  if (size >= 4) {
    const int32_t function = static_cast<int32_t>(GetU32(body));
    if (RequestBodyLimit(function) < 4 || RequestBodyLimit(function) > kMaxRequestBody) abort();
  }
  CheckHttp(body, size);
  free(body);
  return 0;
}
