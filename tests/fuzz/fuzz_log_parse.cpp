// zxlog's readers on any bytes: error log and trace log parsed (in two
// pieces, the first as if still being written), grouped into events, each
// event put in words and its bodies decoded. Nothing may crash, hang or
// throw. (The rendering on top is run on random bytes by the native tests.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "events.h"
#include "log_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const size_t split = size == 0 ? 0 : data[0] % (size + 1);

  std::vector<zxlog::ErrorItem> items;
  const size_t used = zxlog::ParseErrorLog(bytes, split, 1, 0, false, &items);
  zxlog::ParseErrorLog(bytes + used, size - used, 2, used, true, &items);
  zxlog::ChainGrouper grouper;
  std::vector<zxlog::ErrorEvent> errors;
  for (const auto& i : items) grouper.Add(i, &errors);
  grouper.Flush(&errors);
  for (const auto& e : errors) {
    if (zxlog::EventSentence(e).empty()) __builtin_trap();
    for (const auto& l : e.lines) zxlog::DescribeErrorLine(l);
  }

  zxlog::TraceParser parser;
  std::vector<zxlog::TraceRecord> records;
  const size_t traced = parser.Feed(bytes, split, 1, 0, false, &records);
  if (traced > split) __builtin_trap();
  parser.Feed(bytes + traced, size - traced, 2, traced, true, &records);
  zxlog::TraceAssembler assembler;
  std::vector<zxlog::TraceEvent> trace;
  for (const auto& r : records) assembler.Add(r, &trace);
  assembler.Flush(&trace);
  for (const auto& e : trace) {
    if (e.kind != zxlog::TraceEvent::Kind::Exchange) continue;
    const zxlog::Exchange& x = e.exchange;
    zxlog::ExchangeOutcome(x);
    if (x.request.haveBody) zxlog::DecodeBody(x.function, false, x.request.body);
    if (x.reply.haveBody) zxlog::DecodeBody(x.function, true, x.reply.body);
  }
  return 0;
}
