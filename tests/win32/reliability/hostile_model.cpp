#include "reliability/hostile_model.h"

#include <cstdio>

#include "wire/layouts.h"
#include "wire/values.h"

namespace hostile {

namespace {

// Operation numbers and reasons of the lines the model expects.
constexpr uint32_t kRtnCall = 0x201;
constexpr uint32_t kRtnRead = 0x203;
constexpr uint32_t kRsnReadFailed = 5;
constexpr uint32_t kRsnBufferTooSmall = 7;
// An export adds this reason when the exchange itself failed, and the next one when a body arrived
// but Decode could not read it.
constexpr uint32_t kRsnService = 0x000B;
constexpr uint32_t kRsnShortReply = 0x000C;
constexpr uint32_t kRtnWorker = 13;
constexpr uint32_t kRtnConnectIo = 14;
constexpr uint32_t kRtnStart = 6;
constexpr uint32_t kRtnFileName = 5;
constexpr uint32_t kRtnFinal = 2;

// Where each reply keeps its items, as the table says: the fixed header's
// size, and for each item the byte offsets of its length and offset fields.
struct ItemFields {
  uint32_t lengthAt;
  uint32_t offsetAt;
};
struct Layout {
  uint32_t fixed;
  std::vector<ItemFields> items;
};

Layout LayoutOf(int32_t function) {
  const wire::BodyLayout* reply = wire::ReplyLayout(function);
  // A function without a table entry gets a reply of one 4-byte field and no items.
  if (reply == nullptr) return {4, {}};
  Layout layout{reply->fixedSize(), {}};
  for (uint8_t i = 0; i < reply->itemCount; ++i) {
    layout.items.push_back(
        {wire::FieldAt(reply->items[i].lengthField), wire::FieldAt(reply->items[i].offsetField)});
  }
  return layout;
}

// Taking the running hash as a parameter lets PlanReply chain two inputs into one value; the
// multiplication wraps modulo 2^32.
uint32_t Fnv(uint32_t hash, const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

// Writes little-endian, so 0x0102 becomes 02 01 00 00. Nothing is bounds-checked: the four bytes
// at `at` must already exist.
void Put(Bytes* to, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*to)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// `at` is 64-bit so that adding 4 to a 32-bit offset cannot wrap past the size check. On failure
// *value keeps what it held, which the public FieldAt relies on.
bool Field(const Bytes& reply, uint64_t at, uint32_t* value) {
  if (at + 4 > reply.size()) return false;
  *value = static_cast<uint32_t>(reply[at]) | static_cast<uint32_t>(reply[at + 1]) << 8 |
           static_cast<uint32_t>(reply[at + 2]) << 16 | static_cast<uint32_t>(reply[at + 3]) << 24;
  return true;
}

// The reply read by the table's layout of `Body`, with the model's own field
// and item reads: every fixed field (a guard field of 0 ends the reading),
// then every item (an empty item that may lie anywhere is empty).
template <typename Body>
bool Decode(const Bytes& reply, Body* out) {
  const wire::BodyLayout& layout = Body::layout;
  wire::BodyValues values{};
  for (uint8_t i = 0; i < layout.fieldCount; ++i) {
    if (!Field(reply, wire::FieldAt(i), &values.fields[i])) return false;
    // Fields after the guard and the items keep their zero values here, so a reply that ends right
    // after a zero guard still decodes.
    if (i == layout.guard && values.fields[i] == 0) {
      out->From(values);
      return true;
    }
  }
  for (uint8_t i = 0; i < layout.itemCount; ++i) {
    const wire::ItemSpec& item = layout.items[i];
    const uint32_t length = values.fields[item.lengthField];
    if (length == 0 && item.rule == wire::ItemRule::kEmptyAnywhere) continue;
    // Offsets count from the end of the fixed header. The sum must be 64-bit: with a 12-byte
    // header, offset 0xFFFFFFF8 and length 8, a 32-bit end would be 12 and seem to fit, while the
    // real end is 0x10000000C. An empty item without the kEmptyAnywhere rule still has its start
    // checked, and may start exactly at the end.
    const uint64_t start = uint64_t{layout.fixedSize()} + values.fields[item.offsetField];
    if (layout.fixedSize() > reply.size() || start + length > reply.size()) return false;
    // The item points into the reply's own storage, so the reply must stay alive and unchanged
    // until BytesOf has copied the item.
    values.items[i] = wire::Item{reply.data() + start, length};
  }
  out->From(values);
  return true;
}

// An item that Decode skipped has length 0, and its pointer is not used.
Bytes BytesOf(const wire::Item& item) {
  return item.length == 0 ? Bytes() : Bytes(item.bytes, item.bytes + item.length);
}

// The chain of a failed exchange, then the export's own line.
Chain Failed(const Exchange& exchange, uint32_t rtn) {
  Chain chain = exchange.chain;
  chain.push_back({rtn, {kRsnService}});
  return chain;
}

// The transport succeeded in this case, so the export's line stands alone with no transport lines
// before it.
Chain Short(uint32_t rtn) { return {{rtn, {kRsnShortReply}}}; }

// A valid body for the function, items at random places (with gaps before
// them and bytes after the last), its fields and flags drawn so that every
// branch of the export is taken.
Bytes SoundBody(int32_t function, Rng* rng) {
  const Layout layout = LayoutOf(function);
  Bytes body(layout.fixed);
  // Random words fill the whole header first, and the meaningful fields are overwritten below. The
  // fixed size must be a multiple of 4, or the last Put would run past the body.
  for (uint32_t at = 0; at < layout.fixed; at += 4) Put(&body, at, rng->Next());
  using StartReplyBody = wire::ReplyOf<kFnStartDownload>;
  if (function == kFnStartDownload) {
    // Three draws in five give 1, one gives 0 and one a random word. That word is drawn even when
    // another slot is picked, so the draws that follow keep their places in the sequence.
    const uint32_t accepted[] = {1, 1, 1, 0, rng->Next()};
    const uint32_t modes[] = {1, 1, 0, 2};
    Put(&body, wire::FieldAt(StartReplyBody::Field::accepted), accepted[rng->Below(5)]);
    Put(&body, wire::FieldAt(StartReplyBody::Field::mode), modes[rng->Below(4)]);
  } else if (function == kFnWaitDownload || function == kFnGetDownloadFileName) {
    // The status, or the found flag: the first field of both.
    static_assert(wire::FieldAt(wire::ReplyOf<kFnWaitDownload>::Field::status) == 0 &&
                      wire::FieldAt(wire::ReplyOf<kFnGetDownloadFileName>::Field::found) == 0,
                  "the flag is the first field");
    const uint32_t flags[] = {1, 1, 1, 0, 2};
    Put(&body, 0, flags[rng->Below(5)]);
  }
  // Counts from the end of the fixed header, as Decode does. If the first item has gap 3 and
  // length 10, its offset is 3 and the cursor moves to 13, where a second item without a gap
  // starts.
  uint32_t cursor = 0;
  for (const ItemFields& item : layout.items) {
    const uint32_t gap = rng->Below(3) == 0 ? rng->Below(40) : 0;
    // One item in eight is forced empty; of the rest, one in six may reach 1499 bytes and the
    // others stop at 79. Both draws can also give 0.
    const uint32_t length = rng->Below(8) == 0 ? 0 : rng->Below(rng->Below(6) == 0 ? 1500 : 80);
    Put(&body, item.lengthAt, length);
    Put(&body, item.offsetAt, cursor + gap);
    body.resize(body.size() + gap, '~');
    for (uint32_t i = 0; i < length; ++i) {
      // A file name may hold a NUL now and then.
      const bool nul = function == kFnGetDownloadFileName && rng->Below(40) == 0;
      body.push_back(nul ? 0 : static_cast<uint8_t>(rng->Below(256)));
    }
    cursor += gap + length;
  }
  // No length or offset field covers these bytes, so a reader must accept a reply that is longer
  // than its items need.
  const uint32_t trailing = rng->Below(4) == 0 ? rng->Below(24) : 0;
  body.resize(body.size() + trailing, '#');
  return body;
}

// One way a body goes wrong, applied to a sound one.
void Spoil(int32_t function, Bytes* body, Rng* rng) {
  const Layout layout = LayoutOf(function);
  // Half the draws leave the body intact. A body without items cannot take cases 8 to 10, so those
  // fall through to the last branch and cut its fields instead.
  const uint32_t spoil = rng->Below(12);
  const bool hasItem = !layout.items.empty();
  const ItemFields item = hasItem ? layout.items[rng->Below(static_cast<uint32_t>(layout.items.size()))]
                                  : ItemFields{0, 0};
  if (spoil < 6) return;  // intact
  if (spoil == 6) {       // the last bytes missing: an item (or field) reaching past the end
    // The cut may remove only trailing bytes and leave a readable reply. Spoil reports nothing
    // about the damage; Decode decides later whether the body still holds.
    const uint32_t cut = 1 + rng->Below(8);
    body->resize(body->size() > cut ? body->size() - cut : 0);
  } else if (spoil == 7) {  // nothing at all
    body->clear();
  } else if (spoil == 8 && hasItem) {  // offset wrapping around the end of the address range
    Put(body, item.offsetAt, 0xFFFFFFFFu - rng->Below(16));
    // Otherwise the old length stays. If it is 0 and the item may be empty anywhere, the wild
    // offset does no harm and the reply still decodes.
    if (rng->Below(2) == 0) Put(body, item.lengthAt, 1 + rng->Below(64));
  } else if (spoil == 9 && hasItem) {  // offset + length wrapping past 32 bits
    const uint32_t offset = rng->Below(16);
    Put(body, item.offsetAt, offset);
    // Makes offset plus length come to 0 to 7 in 32 bits. With offset 10 and a draw of 3 the
    // length is 0xFFFFFFF9, and the 32-bit sum is 3. Offset 0 does not wrap and simply gives a
    // length of 0 to 7.
    Put(body, item.lengthAt, 0u - offset + rng->Below(8));
  } else if (spoil == 10 && hasItem) {  // a huge length
    Put(body, item.lengthAt, rng->Below(2) == 0 ? 0xFFFFFFFFu : 0x80000000u | rng->Next());
  } else {  // fields cut short
    // The new size is below the fixed size, so at least one byte of the last field is missing. A
    // zero guard earlier in the header can still make the reply readable.
    body->resize(rng->Below(layout.fixed));
  }
}

}  // namespace

const char* ShapeName(Shape shape) {
  switch (shape) {
    case Shape::Sound: return "sound";
    case Shape::ShortAnnounce: return "announces fewer bytes than sent";
    case Shape::CloseAfterReply: return "closed right after the reply";
    case Shape::CloseBeforeReply: return "closed before the reply";
    case Shape::CutInBody: return "closed during the body";
    case Shape::CutInHeader: return "header cut short";
    case Shape::HugeAnnounce: return "huge announced length";
  }
  return "?";
}

// Each shift step is reversible, so a nonzero state never becomes zero. Changing the shifts, or
// the number or order of draws in a caller, changes the plans that existing seeds produce.
uint32_t Rng::Next() {
  // xorshift32; a zero state would stay zero.
  if (state_ == 0) state_ = 0x9E3779B9u;
  state_ ^= state_ << 13;
  state_ ^= state_ >> 17;
  state_ ^= state_ << 5;
  return state_;
}

// Characters run from 32 (space) to 126 (tilde).
std::string Rng::Text(uint32_t length) {
  std::string text;
  for (uint32_t i = 0; i < length; ++i) text.push_back(static_cast<char>(' ' + Below(95)));
  return text;
}

ReplyPlan PlanReply(uint32_t seed, int32_t function, const Bytes& request, bool soundOnly) {
  // Hashing the function number along with the body gives two functions with identical request
  // bytes different starting points.
  uint32_t hash = Fnv(2166136261u ^ seed, reinterpret_cast<const uint8_t*>(&function), 4);
  hash = Fnv(hash, request.data(), request.size());
  Rng rng(hash);
  ReplyPlan plan{Shape::Sound, 0, SoundBody(function, &rng)};
  if (!soundOnly) Spoil(function, &plan.body, &rng);
  const auto size = static_cast<uint32_t>(plan.body.size());
  // Measured after Spoil, so a Sound reply announces exactly the damaged body: the transport
  // succeeds and only the decoding can fail.
  plan.announced = size;
  if (soundOnly) return plan;
  const uint32_t pick = rng.Below(100);
  if (pick < 50) {
    plan.shape = Shape::Sound;
  } else if (pick < 58) {
    // An empty body has no smaller length to announce, so it stays Sound. Otherwise the announced
    // length is 0 to size - 1.
    plan.shape = size == 0 ? Shape::Sound : Shape::ShortAnnounce;
    if (size != 0) plan.announced = rng.Below(size);
  } else if (pick < 68) {
    plan.shape = Shape::CloseAfterReply;
  } else if (pick < 75) {
    plan.shape = Shape::CloseBeforeReply;
  } else if (pick < 85) {
    plan.shape = Shape::CutInBody;
    // Always at least one byte more than is sent. For a 20-byte body it is 21 to 3020, or 1048597
    // in one case out of four.
    plan.announced = size + 1 + (rng.Below(4) == 0 ? 1u << 20 : rng.Below(3000));
  } else if (pick < 92) {
    plan.shape = Shape::CutInHeader;
    // Here the number is how many header bytes go out, 0 to 7, always short of the full 8. With 0
    // the client sees the same as CloseBeforeReply, and ExchangeOf expects the same lines for
    // both.
    plan.announced = rng.Below(8);
  } else {
    plan.shape = Shape::HugeAnnounce;
    plan.announced = 0xF0000000u | rng.Next();
  }
  return plan;
}

Exchange ExchangeOf(const ReplyPlan& plan) {
  switch (plan.shape) {
    case Shape::Sound:
    case Shape::CloseAfterReply:
      return {true, plan.body, {}};
    case Shape::ShortAnnounce:
      return {true, Bytes(plan.body.begin(), plan.body.begin() + plan.announced), {}};
    case Shape::CloseBeforeReply:
    case Shape::CutInHeader:
      // The header read: refused at once, or failed (or short) on completion.
      return {false, {}, {{kRtnRead, {2, 4}}, {kRtnCall, {kRsnReadFailed}}}};
    case Shape::CutInBody:
      // A body chunk: refused, failed on completion, or short.
      return {false, {}, {{kRtnRead, {6, 8, 9}}, {kRtnCall, {kRsnReadFailed}}}};
    case Shape::HugeAnnounce:
      // No memory for it in a 32-bit host; a 64-bit one has it, and the body
      // is then cut as above.
      if (sizeof(void*) == 8) return {false, {}, {{kRtnRead, {5, 6, 8, 9}}, {kRtnCall, {kRsnReadFailed}}}};
      return {false, {}, {{kRtnRead, {5}}, {kRtnCall, {kRsnReadFailed}}}};
  }
  return {false, {}, {}};
}

// Count and order must match exactly; only the reason has alternatives. An expected 0203 with
// reasons 6, 8 and 9 accepts 0203/0008 but not 0203/0005.
bool ChainMatches(const Chain& chain, const std::vector<Code>& lines) {
  if (chain.size() != lines.size()) return false;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].rtn != lines[i].first) return false;
    bool any = false;
    for (uint32_t rsn : chain[i].rsns) any = any || rsn == lines[i].second;
    if (!any) return false;
  }
  return true;
}

// Prints alternatives with a bar between them: a connection cut in the body gives
// "0203/0006|0008|0009 0201/0005", followed by the export's own line.
std::string ChainText(const Chain& chain) {
  std::string text;
  char part[64];
  for (const ExpectedLine& line : chain) {
    snprintf(part, sizeof(part), "%s%04X/", text.empty() ? "" : " ", static_cast<unsigned>(line.rtn));
    text += part;
    for (size_t i = 0; i < line.rsns.size(); ++i) {
      snprintf(part, sizeof(part), "%s%04X", i == 0 ? "" : "|", static_cast<unsigned>(line.rsns[i]));
      text += part;
    }
  }
  return text.empty() ? "(none)" : text;
}

// Uses the same format as ChainText, so the two texts can be compared by eye in a failure message.
std::string CodesText(const std::vector<Code>& lines) {
  std::string text;
  char part[32];
  for (const Code& line : lines) {
    snprintf(part, sizeof(part), "%s%04X/%04X", text.empty() ? "" : " ",
             static_cast<unsigned>(line.first), static_cast<unsigned>(line.second));
    text += part;
  }
  return text.empty() ? "(none)" : text;
}

ResultOutcome ExpectResult(uint32_t rtn, const Exchange& exchange, uint32_t failure) {
  if (!exchange.ok) return {failure, Failed(exchange, rtn)};
  wire::ResultReplyBody reply;
  if (!Decode(exchange.reply, &reply)) return {failure, Short(rtn)};
  // The service's result is handed on whatever its value, and even one that means failure adds no
  // error line.
  return {reply.result, {}};
}

// The reply is never decoded, so an empty or damaged body that arrives is still a success without
// lines.
Chain ExpectFinal(const Exchange& exchange) {
  return exchange.ok ? Chain() : Failed(exchange, kRtnFinal);
}

ImageOutcome ExpectImage(uint32_t rtn, const Exchange& exchange) {
  if (!exchange.ok) return {kErrService, false, {}, Failed(exchange, rtn)};
  wire::ReplyOf<kFnGetDataFile> reply;
  if (!Decode(exchange.reply, &reply)) return {kErrService, false, {}, Short(rtn)};
  // Outputs count as written whenever the reply decodes, whatever the result field says.
  return {reply.result, true, BytesOf(reply.image), {}};
}

ConnectIoOutcome ExpectConnectIo(const Exchange& exchange) {
  if (!exchange.ok) return {kErrService, false, 0, {}, {}, Failed(exchange, kRtnConnectIo)};
  wire::ReplyOf<kFnConnectIo> reply;
  // One unreadable item fails the whole reply, so the word and the other item are not written
  // either.
  if (!Decode(exchange.reply, &reply)) {
    return {kErrService, false, 0, {}, {}, Short(kRtnConnectIo)};
  }
  return {reply.result, true, reply.word, BytesOf(reply.data1), BytesOf(reply.data2), {}};
}

StartOutcome ExpectStart(const Exchange& exchange) {
  StartOutcome out{0, false, 0, false, {}, {}};
  if (!exchange.ok) {
    out.chain = Failed(exchange, kRtnStart);
    return out;
  }
  // The text is taken whatever the flag says.
  wire::ReplyOf<kFnStartDownload> reply;
  if (!Decode(exchange.reply, &reply)) {
    out.chain = Short(kRtnStart);
    return out;
  }
  out.number = reply.number;
  out.text = BytesOf(reply.text);
  // A refusal returns 0 without an error line. The number and text stay in the outcome for
  // information, but numberWritten is false, so the host's variable must be untouched. Any value
  // other than kRefused counts as accepted.
  if (reply.accepted == wire::kRefused) return out;
  out.numberWritten = true;
  out.result = 1;
  out.worker = reply.mode == wire::kModeAwait;
  return out;
}

WaitOutcome ExpectWait(const Exchange& exchange) {
  if (!exchange.ok) return {kPostedFailure, Failed(exchange, kRtnWorker)};
  wire::ReplyOf<kFnWaitDownload> reply;
  if (!Decode(exchange.reply, &reply)) return {kPostedFailure, Short(kRtnWorker)};
  // A status other than kStatusEnded posts the failure value but adds no line, unlike a failed
  // exchange or a short reply.
  return {reply.status == wire::kStatusEnded ? reply.value : kPostedFailure, {}};
}

NameOutcome ExpectFileName(const Exchange& exchange, uint32_t bufferSize) {
  if (!exchange.ok) return {0, {}, Failed(exchange, kRtnFileName)};
  wire::ReplyOf<kFnGetDownloadFileName> reply;
  if (!Decode(exchange.reply, &reply)) return {0, {}, Short(kRtnFileName)};
  // A name that was not found is an ordinary answer: result 0 and no line, so only the log tells
  // it from a failure.
  if (reply.found == wire::kNotFound) return {0, {}, {}};
  // Up to the first NUL, then the terminator.
  Bytes copied;
  for (uint8_t byte : BytesOf(reply.name)) {
    if (byte == 0) break;
    copied.push_back(byte);
  }
  copied.push_back(0);
  // The size includes the terminator: "abc" needs 4 bytes, so a buffer of 3 fails. The cut at the
  // first NUL comes before this check, so an item holding "ab", a NUL and more text needs only 3.
  if (bufferSize < copied.size()) return {0, {}, {{kRtnFileName, {kRsnBufferTooSmall}}}};
  return {1, copied, {}};
}

namespace {
// Offsets in `fields` are the caller's job and count from the end of the fields. For the name
// "ab", FileRequest gives the fields 2 and 0, then the two letters, then four zero bytes: 14
// bytes.
Bytes RequestBody(const std::vector<uint32_t>& fields, const std::vector<Bytes>& items) {
  Bytes body(fields.size() * 4);
  for (size_t i = 0; i < fields.size(); ++i) Put(&body, i * 4, fields[i]);
  for (const Bytes& item : items) body.insert(body.end(), item.begin(), item.end());
  body.resize(body.size() + 4, 0);
  return body;
}
Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
}  // namespace

Bytes UrlPathRequest(uint32_t kind, const std::string& path) {
  return RequestBody({kind, static_cast<uint32_t>(path.size()), 0}, {BytesOf(path)});
}

Bytes FileRequest(const std::string& name) {
  return RequestBody({static_cast<uint32_t>(name.size()), 0}, {BytesOf(name)});
}

Bytes ConnectIoRequest(const Bytes& data1, const Bytes& data2, uint32_t word,
                       const std::string& text) {
  const auto length1 = static_cast<uint32_t>(data1.size());
  const auto length2 = static_cast<uint32_t>(data2.size());
  // The last three fields are the item offsets and must follow the order of the item list. With
  // data1 of 3 bytes and data2 of 5, they are 0, 3 and 8.
  return RequestBody({length1, length2, word, static_cast<uint32_t>(text.size()), 0, length1,
                      length1 + length2},
                     {data1, data2, BytesOf(text)});
}

Bytes StartRequest(uint32_t window, uint32_t message, const std::string& url) {
  return RequestBody({window, message, static_cast<uint32_t>(url.size()), 0}, {BytesOf(url)});
}

Bytes WaitRequest(uint32_t window, uint32_t message, uint32_t number, const Bytes& text) {
  return RequestBody({window, message, number, static_cast<uint32_t>(text.size()), 0}, {text});
}

// Does not go through RequestBody, which would append four zero bytes.
Bytes NumberRequest(uint32_t number) {
  Bytes body(4);
  Put(&body, 0, number);
  return body;
}

// Returns the value stored at a byte offset, whereas wire::FieldAt gives the offset of a field.
// Out of range it returns 0, which looks the same as a stored 0.
uint32_t FieldAt(const Bytes& bytes, size_t at) {
  uint32_t value = 0;
  Field(bytes, at, &value);
  return value;
}

// Has no range check, unlike FieldAt: the four bytes at `at` must lie inside the vector.
void PutField(Bytes* bytes, size_t at, uint32_t value) { Put(bytes, at, value); }

}  // namespace hostile
