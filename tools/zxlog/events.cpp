#include "events.h"

#include <cstdio>
#include <cstdlib>

#include "log/error_codes.h"
#include "transport/frame.h"
#include "win32_errors.h"

namespace zxlog {
namespace {

// ---- Body layouts -----------------------------------------------------------

struct ItemLayout {
  const char* name;
  int lengthField;
  int offsetField;
};

// A body: its fixed 32-bit fields (null names: fields the library does not
// read), its items (at the fixed part's end plus their offsets) and, for
// requests with items, the 4 zero bytes after the last item.
struct BodyLayout {
  int32_t function;
  bool reply;
  const char* fields[8];
  ItemLayout items[3];
  bool trailer;
};

const BodyLayout kLayouts[] = {
    {1, false, {"kind", "path length", "path offset"}, {{"path", 1, 2}}, true},
    {2, false, {"name length", "name offset"}, {{"name", 0, 1}}, true},
    {3, false, {"name length", "name offset"}, {{"name", 0, 1}}, true},
    {6, false,
     {"length 1", "length 2", "word", "text length", "offset 1", "offset 2", "text offset"},
     {{"data 1", 0, 4}, {"data 2", 1, 5}, {"text", 3, 6}},
     true},
    {8, false, {}, {}, false},
    {9, false, {}, {}, false},
    {10, false, {"window", "message", "url length", "url offset"}, {{"url", 2, 3}}, true},
    {11, false, {"window", "message", "download number", "text length", "text offset"},
     {{"text", 3, 4}}, true},
    {12, false, {"download number"}, {}, false},
    {13, false, {}, {}, false},
    {14, false, {"download number"}, {}, false},

    {1, true, {"result"}, {}, false},
    {2, true, {"result", "image length", "image offset"}, {{"image", 1, 2}}, false},
    {3, true, {"result", "image length", "image offset"}, {{"image", 1, 2}}, false},
    {6, true,
     {"result", "length 1", "length 2", "word", nullptr, "offset 1", "offset 2", nullptr},
     {{"data 1", 1, 5}, {"data 2", 2, 6}},
     false},
    {8, true, {"result"}, {}, false},
    {9, true, {"result"}, {}, false},
    {10, true, {"accepted", "mode", "download number", "text length", "text offset"},
     {{"text", 3, 4}}, false},
    {11, true, {"status", "value"}, {}, false},
    {12, true, {"result"}, {}, false},
    {13, true, {"result"}, {}, false},
    {14, true, {"found", "name length", "name offset"}, {{"name", 1, 2}}, false},
};

const BodyLayout* FindLayout(int32_t function, bool reply) {
  for (const BodyLayout& l : kLayouts) {
    if (l.function == function && l.reply == reply) return &l;
  }
  return nullptr;
}

uint32_t FieldCount(const BodyLayout& l) {
  uint32_t n = 0;
  // Unread fields are null too, but never the last one of a layout that
  // has further named fields before it; count up to the last slot used.
  for (uint32_t i = 0; i < 8; ++i) {
    if (l.fields[i] != nullptr) n = i + 1;
  }
  // The function-6 reply's last field (offset 28) is unread but part of the
  // fixed header.
  if (l.function == 6 && l.reply) n = 8;
  return n;
}

std::string Hex4(uint32_t v) {
  char text[16];
  snprintf(text, sizeof(text), "%04X", static_cast<unsigned>(v & 0xFFFF));
  return text;
}

std::string Hex8(uint32_t v) {
  char text[16];
  snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(v));
  return text;
}

bool IsExportLine(const ErrorLine& line) { return !IsTransportOperation(line.rtn); }

std::string OperationName(uint32_t rtn) {
  const OperationInfo* o = FindOperation(rtn);
  return o != nullptr ? o->name : "operation " + Hex4(rtn);
}

std::string ReasonMeaning(uint32_t rtn, uint32_t rsn) {
  const ReasonInfo* r = FindReason(rtn, rsn);
  return r != nullptr ? r->meaning : "reason " + Hex4(rsn) + ", which the library does not write";
}

}  // namespace

// ---- Error events ---------------------------------------------------------

const ErrorLine& EventSubject(const ErrorEvent& event) {
  for (const ErrorLine& l : event.lines) {
    if (IsExportLine(l)) return l;
  }
  return event.lines.front();
}

int32_t EventFunction(const ErrorEvent& event) {
  if (event.damaged || event.lines.empty()) return 0;
  const OperationInfo* o = FindOperation(EventSubject(event).rtn);
  return o != nullptr ? o->function : 0;
}

std::string DescribeErrorLine(const ErrorLine& line) {
  std::string text = Hex4(line.rtn) + "/" + Hex4(line.rsn) + " " + OperationName(line.rtn) + ": " +
                     ReasonMeaning(line.rtn, line.rsn) + "; error=" + Hex8(line.error) + " " +
                     Win32ErrorName(line.error) + " (" + Win32ErrorMessage(line.error) + ")";
  return text;
}

std::string EventSentence(const ErrorEvent& event) {
  if (event.damaged) return event.damage.what;
  const ErrorLine& subject = EventSubject(event);
  const ErrorLine& inner = event.lines.front();
  std::string text = OperationName(subject.rtn) + " failed: ";
  if (IsExportLine(inner)) {
    text += ReasonMeaning(inner.rtn, inner.rsn);
    return text;
  }
  // The innermost line says what went wrong; its last-error value is the
  // one the failing step left.
  text += ReasonMeaning(inner.rtn, inner.rsn) + ": " + Win32ErrorName(inner.error);
  const char* hint = Win32ErrorHint(inner.rtn, inner.rsn, inner.error);
  text += ", ";
  text += hint != nullptr ? hint : Win32ErrorMessage(inner.error);
  if (!IsExportLine(subject)) text += " (the calling export's line is missing)";
  return text;
}

void ChainGrouper::Add(const ErrorItem& item, std::vector<ErrorEvent>* out) {
  if (item.damaged) {
    Flush(out);
    ErrorEvent e{};
    e.damaged = true;
    e.damage = item.damage;
    out->push_back(e);
    return;
  }
  const ErrorLine& line = item.line;
  if (!pending_.empty()) {
    const ErrorLine& last = pending_.back();
    const int64_t gap = TimeKey(line.time) - TimeKey(last.time);
    const bool close = gap >= 0 && gap <= 1;
    bool joins = false;
    if (close && last.rtn != kRtnServiceCall) {
      // After 0x202/0x203 comes the service call's own line.
      joins = line.rtn == kRtnServiceCall;
    } else if (close) {
      // After the service call's line: the export's, for a failed exchange.
      joins = IsExportLine(line) && line.rsn == kRsnServiceFailed;
    }
    if (!joins) Flush(out);
  }
  pending_.push_back(line);
  if (IsExportLine(line)) Flush(out);
}

void ChainGrouper::Flush(std::vector<ErrorEvent>* out) {
  if (pending_.empty()) return;
  ErrorEvent e{};
  e.lines = pending_;
  out->push_back(e);
  pending_.clear();
}

bool ErrorEventInRange(const ErrorEvent& event, int64_t since, int64_t until) {
  if (event.damaged || event.lines.empty()) return true;
  const int64_t t = TimeKey(event.lines.back().time);
  return (since < 0 || t >= since) && (until < 0 || t <= until);
}

// ---- Bodies -------------------------------------------------------------------

DecodedBody DecodeBody(int32_t function, bool reply, const std::string& body) {
  DecodedBody d;
  const BodyLayout* layout = FindLayout(function, reply);
  if (layout == nullptr) {
    d.notes.push_back("no layout known for function " + std::to_string(function));
    return d;
  }
  const uint32_t count = FieldCount(*layout);
  const ReplyReader reader{reinterpret_cast<const uint8_t*>(body.data()),
                           static_cast<uint32_t>(body.size()), count * 4};
  uint32_t values[8] = {};
  bool have[8] = {};
  for (uint32_t i = 0; i < count; ++i) {
    have[i] = ReadReplyField(reader, i * 4, &values[i]);
    if (!have[i]) {
      d.notes.push_back("the body ends inside its fixed fields (" + std::to_string(body.size()) +
                        " of " + std::to_string(count * 4) + " bytes)");
      break;
    }
    if (layout->fields[i] != nullptr) d.fields.push_back({layout->fields[i], values[i]});
  }
  uint64_t itemsEnd = count * 4;
  for (const ItemLayout& il : layout->items) {
    if (il.name == nullptr) break;
    if (!have[il.lengthField] || !have[il.offsetField]) break;
    DecodedItem item{il.name, values[il.lengthField], values[il.offsetField], false, {}};
    const uint8_t* bytes = nullptr;
    item.inside = ReadReplyItem(reader, item.offset, item.length, &bytes);
    if (item.inside) {
      if (item.length != 0) item.bytes.assign(reinterpret_cast<const char*>(bytes), item.length);
      const uint64_t end = uint64_t{count} * 4 + item.offset + item.length;
      if (end > itemsEnd) itemsEnd = end;
    } else {
      d.notes.push_back("the " + item.name + " reaches past the body (" +
                        std::to_string(item.length) + " bytes at offset " +
                        std::to_string(item.offset) + ", body " + std::to_string(body.size()) +
                        " bytes)");
    }
    d.items.push_back(item);
  }
  if (d.notes.empty() && layout->trailer) {
    // The library sends the items back to back and then 4 zero bytes.
    const bool zero = itemsEnd + 4 == body.size() &&
                      body.compare(static_cast<size_t>(itemsEnd), 4, std::string(4, '\0')) == 0;
    if (!zero) {
      d.notes.push_back("the body does not end in 4 zero bytes right after its items (" +
                        std::to_string(body.size()) + " bytes, items end at " +
                        std::to_string(itemsEnd) + ")");
    }
  } else if (d.notes.empty() && !reply && body.size() != itemsEnd) {
    d.notes.push_back("the body holds " + std::to_string(body.size()) + " bytes where its layout has " +
                      std::to_string(itemsEnd));
  }
  return d;
}

// ---- Trace events -----------------------------------------------------------

std::string ExchangeOutcome(const Exchange& x) {
  if (x.closed) return "complete";
  if (!x.haveStart) return "its start is not in the log";
  if (x.pipeHandle.empty()) return "stopped before the pipe was open";
  if (!x.request.haveHeader) return "stopped writing the request header";
  if (!x.readStarted) return "stopped writing the request body";
  if (!x.reply.haveHeader) return "stopped reading the reply header";
  if (!x.reply.haveBody) return "stopped reading the reply body";
  return "stopped before the close";
}

namespace {

constexpr char kHeadTraceStart[] = "*** trace-start ***";
constexpr char kHeadTraceEnd[] = "*** trace-end ***";
constexpr char kHeadComputer[] = "--- computer infomation ---";
constexpr char kHeadInit[] = "--- pipe init infomation ---";
constexpr char kHeadWrite[] = "--- pipe write infomation ---";
constexpr char kHeadRead[] = "--- pipe read infomation ---";
constexpr char kHeadClose[] = "--- pipe close infomation ---";

void TakeHeader(const std::string& value, FrameSide* side) {
  side->haveHeader = value.size() == kFrameHeaderSize;
  if (!side->haveHeader) return;
  const FrameHeader h = DecodeFrameHeader(reinterpret_cast<const uint8_t*>(value.data()));
  side->headerFirst = h.function;
  side->headerLength = h.length;
}

}  // namespace

void TraceAssembler::Finish(std::vector<TraceEvent>* out) {
  if (inExchange_ || inHeader_) out->push_back(current_);
  inExchange_ = false;
  inHeader_ = false;
  phase_ = Phase::None;
  current_ = TraceEvent{};
}

void TraceAssembler::Flush(std::vector<TraceEvent>* out) { Finish(out); }

void TraceAssembler::Add(const TraceRecord& r, std::vector<TraceEvent>* out) {
  if (r.damaged) {
    TraceEvent e{};
    e.kind = TraceEvent::Kind::Damage;
    e.place = r.place;
    e.note = r.note;
    e.length = r.value.size();
    out->push_back(e);
    return;
  }
  Exchange& x = current_.exchange;
  if (r.hasHead) {
    const std::string& h = r.head;
    if (h == kHeadTraceStart || h == kHeadTraceEnd || h == kHeadInit) {
      Finish(out);
      current_.place = r.place;
      current_.time = r.time;
      current_.haveTime = true;
      if (h == kHeadTraceEnd) {
        current_.kind = TraceEvent::Kind::TraceEnd;
        out->push_back(current_);
        current_ = TraceEvent{};
      } else if (h == kHeadTraceStart) {
        current_.kind = TraceEvent::Kind::ProcessStart;
        inHeader_ = true;
      } else {
        current_.kind = TraceEvent::Kind::Exchange;
        inExchange_ = true;
        phase_ = Phase::Init;
        x.place = r.place;
        x.haveStart = true;
        x.start = r.time;
      }
    } else if (h == kHeadComputer) {
      if (!inHeader_) {
        // A header whose first line is in a file since emptied.
        Finish(out);
        current_.kind = TraceEvent::Kind::ProcessStart;
        current_.place = r.place;
        current_.time = r.time;
        current_.haveTime = true;
        inHeader_ = true;
      }
    } else if (h == kHeadWrite || h == kHeadRead || h == kHeadClose) {
      if (!inExchange_) {
        // An exchange whose start is in a file since emptied.
        Finish(out);
        current_.kind = TraceEvent::Kind::Exchange;
        current_.place = r.place;
        current_.time = r.time;
        current_.haveTime = true;
        inExchange_ = true;
        x.place = r.place;
      }
      if (h == kHeadWrite) {
        phase_ = Phase::Write;
        x.writeStarted = true;
      } else if (h == kHeadRead) {
        phase_ = Phase::Read;
        x.readStarted = true;
      } else {
        phase_ = Phase::Close;
        x.haveEnd = true;
        x.end = r.time;
      }
    } else {
      Finish(out);
      TraceEvent e{};
      e.kind = TraceEvent::Kind::Damage;
      e.place = r.place;
      e.time = r.time;
      e.haveTime = true;
      e.note = "a head line the library does not write: \"" + h + "\"";
      out->push_back(e);
    }
  }
  if (!r.hasKey) return;

  const std::string& k = r.key;
  if (inHeader_ && (k == "computer name" || k == "ip address")) {
    std::string& field = k == "computer name" ? current_.computer : current_.address;
    (k == "computer name" ? current_.haveComputer : current_.haveAddress) = !r.value.empty();
    field = r.value;
    if (k == "ip address") Finish(out);
    return;
  }
  if (inHeader_) Finish(out);
  if (!inExchange_) {
    // A record of an exchange whose start is not in the log.
    current_.kind = TraceEvent::Kind::Exchange;
    current_.place = r.place;
    inExchange_ = true;
    x.place = r.place;
    phase_ = Phase::Init;
  }
  if (!r.note.empty()) x.notes.push_back(k + ": " + r.note);
  if (k == "funcid") {
    char* end = nullptr;
    const long v = strtol(r.value.c_str(), &end, 10);
    const bool number = !r.value.empty() && end != nullptr && *end == '\0';
    if (phase_ == Phase::Close) {
      if (!number || !x.haveFunction || v != x.function) {
        x.notes.push_back("the close names function " + r.value + ", the start another");
      }
    } else if (number) {
      x.haveFunction = true;
      x.function = static_cast<int32_t>(v);
    } else {
      x.notes.push_back("funcid is no number: \"" + r.value + "\"");
    }
  } else if (k == "pipename") {
    if (phase_ == Phase::Close && !x.pipeName.empty() && r.value != x.pipeName) {
      x.notes.push_back("the close names another pipe: " + r.value);
    } else if (x.pipeName.empty()) {
      x.pipeName = r.value;
    }
  } else if (k == "pipehandle") {
    if (phase_ == Phase::Close) {
      if (!x.pipeHandle.empty() && r.value != x.pipeHandle) {
        x.notes.push_back("the close names another pipe handle: " + r.value);
      }
      if (x.pipeHandle.empty()) x.pipeHandle = r.value;
      x.closed = x.haveStart && x.haveEnd;
      Finish(out);
    } else {
      x.pipeHandle = r.value;
    }
  } else if (k == "write pipehead") {
    TakeHeader(r.value, &x.request);
    if (x.request.haveHeader && x.haveFunction && x.request.headerFirst != x.function) {
      x.notes.push_back("the request header names function " +
                        std::to_string(x.request.headerFirst));
    }
  } else if (k == "write pipedata") {
    x.request.haveBody = true;
    x.request.body = r.value;
  } else if (k == "read pipehead") {
    TakeHeader(r.value, &x.reply);
  } else if (k == "read pipedata") {
    x.reply.haveBody = true;
    x.reply.body = r.value;
  } else {
    x.notes.push_back("a key the library does not write: <" + k + ">");
  }
}

bool TraceEventInRange(const TraceEvent& event, int64_t since, int64_t until) {
  if (!event.haveTime) return true;
  const int64_t t = TimeKey(event.time);
  return (since < 0 || t >= since) && (until < 0 || t <= until);
}

}  // namespace zxlog
