// zxlog's readers on any bytes: error log and trace log parsed whole and in
// pieces (as the pair reader feeds them), grouped into events, each event
// printed by every view. Nothing may crash, hang or throw; no piece leaves
// more than the bound unconsumed; pieces read what the whole reads; and no
// output byte is a raw control character (the JSON stays valid).
//
// Input: byte 0 chooses where the error log's first piece ends, byte 1 the
// size of the trace's pieces; with byte 2 at 0xF0 or above (one input in
// sixteen, so the rest run fast), the byte at the place byte 3 names is
// repeated 128 KiB to 2 MiB, past what the parsers keep back (long bodies,
// endless lines, long stretches of damage).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "raw_control.h"
#include "zxlog/events.h"
#include "zxlog/log_parse.h"
#include "zxlog/safe_text.h"
#include "zxlog/views.h"

namespace {

std::string Describe(const zxlog::TraceItem& r) {
  return std::to_string(r.place.file) + ":" + std::to_string(r.place.offset) + (r.damaged ? "D" : "") +
         (r.hasHead ? "H" + r.head : "") + (r.hasKey ? "K" + r.key : "") + "=" +
         std::to_string(r.valueSize) + "/" + r.value + "|" + r.note;
}

std::string Describe(const zxlog::ErrorItem& i) {
  return i.damaged ? "D" + std::to_string(i.damage.place.offset) + "+" +
                         std::to_string(i.damage.length) + i.damage.what
                   : "L" + std::to_string(i.line.place.offset) + "/" + std::to_string(i.line.rsn);
}

void CheckOutput(const std::string& text) {
  ZX_FUZZ_FAIL_IF(zxtest::RawControlAt(text) != std::string::npos);
}

void CheckJson(const nlohmann::ordered_json& j) {
  const std::string line = zxlog::SafeJson(j);
  CheckOutput(line);
  ZX_FUZZ_FAIL_IF(!nlohmann::json::accept(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  const bool inflated = size >= 4 && data[2] >= 0xF0;
  if (inflated) {
    const size_t at = 4 + data[3] % (size - 4 == 0 ? 1 : size - 4);
    if (at < size) {
      const size_t copies = (1 + (data[2] & 0x0Fu)) * (size_t{128} << 10);
      input.insert(at, copies, input[at]);
    }
  }
  const char* bytes = input.data();
  const size_t n = input.size();
  const size_t split = n == 0 ? 0 : data[0] % (n + 1);
  const size_t piece = size < 2 ? 1 : 1 + size_t{data[1]} * 37;
  const zxlog::PairNames names{{"?", "zendarix.1", "zendarix.2"}};

  // Error log: whole, and in two pieces.
  std::vector<zxlog::ErrorItem> items;
  zxlog::ErrorLogState state;
  const size_t used = zxlog::ParseErrorLog(bytes, split, 1, 0, false, &items, &state);
  ZX_FUZZ_FAIL_IF(used > split || split - used > kErrorLineLength);
  zxlog::ParseErrorLog(bytes + used, n - used, 1, used, true, &items, &state);
  std::vector<zxlog::ErrorItem> whole;
  zxlog::ParseErrorLog(bytes, n, 1, 0, true, &whole);
  ZX_FUZZ_FAIL_IF(items.size() != whole.size());
  for (size_t i = 0; i < items.size(); ++i) ZX_FUZZ_FAIL_IF(Describe(items[i]) != Describe(whole[i]));
  zxlog::ChainGrouper grouper;
  std::vector<zxlog::ErrorEvent> errors;
  for (const auto& i : items) grouper.Add(i, &errors);
  grouper.Flush(&errors);
  for (const auto& e : errors) {
    ZX_FUZZ_FAIL_IF(zxlog::EventSentence(e).empty());
    std::ostringstream out;
    zxlog::PrintErrorEvent(e, names, out);
    CheckOutput(out.str());
    CheckJson(zxlog::ErrorEventJson(e, names));
  }

  // Trace log: in pieces as the pair reader feeds them, and whole.
  zxlog::TraceParser parser;
  std::vector<zxlog::TraceItem> records;
  std::string buffer;
  size_t consumed = 0;
  for (size_t at = 0; at < n;) {
    const size_t take = piece < n - at ? piece : n - at;
    buffer.append(bytes + at, take);
    at += take;
    const bool last = at == n;
    const size_t fed = parser.Feed(buffer.data(), buffer.size(), 1, consumed, last, &records);
    ZX_FUZZ_FAIL_IF(fed > buffer.size());
    ZX_FUZZ_FAIL_IF(!last && buffer.size() - fed >= zxlog::kFeedCarryMax);
    ZX_FUZZ_FAIL_IF(last && fed != buffer.size());
    consumed += fed;
    buffer.erase(0, fed);
  }
  for (const auto& r : records) {
    ZX_FUZZ_FAIL_IF(r.value.size() > zxlog::kValueKept || r.head.size() > zxlog::kValueKept);
    ZX_FUZZ_FAIL_IF(r.value.size() > r.valueSize && !r.hasHead);
  }
  if (!inflated) {
    zxlog::TraceParser once;
    std::vector<zxlog::TraceItem> all;
    once.Feed(bytes, n, 1, 0, true, &all);
    ZX_FUZZ_FAIL_IF(all.size() != records.size());
    for (size_t i = 0; i < all.size(); ++i) ZX_FUZZ_FAIL_IF(Describe(all[i]) != Describe(records[i]));
  }
  zxlog::TraceAssembler assembler;
  std::vector<zxlog::TraceEvent> trace;
  for (const auto& r : records) assembler.Add(r, &trace);
  assembler.Flush(&trace);
  for (const auto& e : trace) {
    std::ostringstream out;
    zxlog::PrintTraceEvent(e, names, out);
    CheckOutput(out.str());
    CheckJson(zxlog::TraceEventJson(e, names));
    if (e.kind == zxlog::TraceEvent::Kind::Exchange) {
      CheckOutput(zxlog::ExchangeSummary(e.exchange));
      zxlog::ExchangeOutcome(e.exchange);
    }
  }
  return 0;
}
