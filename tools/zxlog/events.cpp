#include "zxlog/events.h"

#include <algorithm>
#include <deque>
#include <cstdio>
#include <cstdlib>

#include "log/error_codes.h"
#include "wire/frame.h"
#include "wire/layouts.h"
#include "zxlog/win32_errors.h"

namespace zxlog {
namespace {

// The layout of a body: the table's, of the request or the reply.
const wire::BodyLayout* FindLayout(int32_t function, bool reply) {
  return reply ? wire::ReplyLayout(function) : wire::RequestLayout(function);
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

DecodedBody DecodeBody(int32_t function, bool reply, const std::string& body, uint64_t size) {
  DecodedBody d;
  if (size == UINT64_MAX || size < body.size()) size = body.size();
  // Bodies past 4 GiB are not in a log: their frame header holds 32 bits.
  const uint32_t whole = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
  const bool kept = size == body.size();
  const wire::BodyLayout* layout = FindLayout(function, reply);
  if (layout == nullptr) {
    d.notes.push_back("no layout known for function " + std::to_string(function));
    return d;
  }
  const uint32_t count = layout->fieldCount;
  // Bounds are checked against the whole body, bytes read from the kept part.
  const ReplyReader reader{reinterpret_cast<const uint8_t*>(body.data()), whole, count * 4};
  uint32_t values[wire::kMaxFields] = {};
  bool have[wire::kMaxFields] = {};
  for (uint32_t i = 0; i < count; ++i) {
    have[i] = ReadReplyField(reader, i * 4, &values[i]);
    if (!have[i]) {
      d.notes.push_back("the body ends inside its fixed fields (" + std::to_string(size) +
                        " of " + std::to_string(count * 4) + " bytes)");
      break;
    }
    if (layout->fields[i].name != nullptr) d.fields.push_back({layout->fields[i].name, values[i]});
  }
  uint64_t itemsEnd = count * 4;
  for (uint8_t n = 0; n < layout->itemCount; ++n) {
    const wire::ItemSpec& il = layout->items[n];
    if (!have[il.lengthField] || !have[il.offsetField]) break;
    DecodedItem item{il.name, values[il.lengthField], values[il.offsetField], false, {}};
    const uint8_t* bytes = nullptr;
    item.inside = ReadReplyItem(reader, item.offset, item.length, &bytes);
    if (item.inside) {
      const uint64_t from = uint64_t{count} * 4 + item.offset;
      if (item.length != 0 && from < body.size()) {
        item.bytes.assign(body, static_cast<size_t>(from),
                          static_cast<size_t>(std::min<uint64_t>(item.length, body.size() - from)));
      }
      const uint64_t end = uint64_t{count} * 4 + item.offset + item.length;
      if (end > itemsEnd) itemsEnd = end;
    } else {
      d.notes.push_back("the " + item.name + " reaches past the body (" +
                        std::to_string(item.length) + " bytes at offset " +
                        std::to_string(item.offset) + ", body " + std::to_string(size) +
                        " bytes)");
    }
    d.items.push_back(item);
  }
  if (d.notes.empty() && layout->trailer && !kept) {
    // The 4 zero bytes at its end are not among the bytes kept.
  } else if (d.notes.empty() && layout->trailer) {
    // The library sends the items back to back and then 4 zero bytes.
    const bool zero = itemsEnd + 4 == body.size() &&
                      body.compare(static_cast<size_t>(itemsEnd), 4, std::string(4, '\0')) == 0;
    if (!zero) {
      d.notes.push_back("the body does not end in 4 zero bytes right after its items (" +
                        std::to_string(body.size()) + " bytes, items end at " +
                        std::to_string(itemsEnd) + ")");
    }
  } else if (d.notes.empty() && !reply && size != itemsEnd) {
    d.notes.push_back("the body holds " + std::to_string(size) + " bytes where its layout has " +
                      std::to_string(itemsEnd));
  }
  return d;
}

// ---- Trace events -----------------------------------------------------------

bool ServerRefused(const Exchange& x) {
  static const std::string kRefused = ": refused";
  const std::string& v = x.pipeServer;
  return v.size() >= kRefused.size() && v.compare(v.size() - kRefused.size(), kRefused.size(), kRefused) == 0;
}

std::string ExchangeOutcome(const Exchange& x) {
  if (x.closed) return "complete";
  if (!x.haveStart) return "its start is not in the log";
  if (x.pipeHandle.empty()) return "stopped before the pipe was open";
  if (ServerRefused(x)) return "refused: the pipe's server runs as another user";
  if (!x.request.haveHeader) return "stopped writing the request header";
  if (!x.request.haveBody && x.request.headerLength != 0) return "stopped writing the request body";
  if (!x.reply.haveHeader) return "stopped reading the reply header";
  if (!x.reply.haveBody) return "stopped reading the reply body";
  return "stopped before the close";
}

namespace {

// The keys of an exchange (the start-up header's are apart).
bool IsKnownTraceKey(const std::string& key) {
  for (const char* k : {kKeyFunction, kKeyPipeName, kKeyPipeHandle, kKeyPipeServer, kKeyWriteHead,
                        kKeyWriteData, kKeyReadHead, kKeyReadData}) {
    if (key == k) return true;
  }
  return false;
}

// A record of the header a start of the library writes.
bool IsHeaderRecord(const TraceItem& r) {
  return (r.hasHead && (r.head == kHeadTraceStart || r.head == kHeadComputer)) ||
         (!r.hasHead && (r.key == kKeyComputerName || r.key == kKeyIpAddress));
}

void TakeHeader(const std::string& value, FrameSide* side) {
  side->haveHeader = value.size() == kFrameHeaderSize;
  if (!side->haveHeader) return;
  const FrameHeader h = DecodeFrameHeader(reinterpret_cast<const uint8_t*>(value.data()));
  side->headerFirst = h.function;
  side->headerLength = h.length;
}

constexpr size_t kHeadsKept = 16;

bool RequestWritten(const Exchange& x) {
  return x.request.haveHeader && (x.request.haveBody || x.request.headerLength == 0);
}

// How well the key record `r` fits as the next step of `x`: -1 not at all,
// else higher for a closer match (function number, length, pipe handle).
int Fit(const Exchange& x, const TraceItem& r) {
  const std::string& k = r.key;
  const std::string& v = r.value;
  const bool replied = x.reply.haveBody;
  if (k == kKeyFunction) {
    // The close repeats the start's; a new exchange has none yet.
    if (replied && !x.closing) return !x.haveFunction || v == std::to_string(x.function) ? 2 : -1;
    return !x.haveFunction && !replied ? 0 : -1;
  }
  if (k == kKeyPipeName) {
    if (x.closing) return x.closeName ? -1 : (x.pipeName.empty() || v == x.pipeName ? 2 : -1);
    return x.haveFunction && x.pipeName.empty() && !replied ? 0 : -1;
  }
  if (k == kKeyPipeHandle) {
    if (x.closing) return x.closeName && (x.pipeHandle.empty() || v == x.pipeHandle) ? 2 : -1;
    return !x.pipeName.empty() && x.pipeHandle.empty() && !replied ? 0 : -1;
  }
  if (k == kKeyPipeServer) {
    // Right after the open's handle, before the request.
    return !x.closing && !x.pipeHandle.empty() && x.pipeServer.empty() && !x.request.haveHeader
               ? 0
               : -1;
  }
  FrameSide header{};
  TakeHeader(v, &header);
  const int sameFunction = header.haveHeader && x.haveFunction && header.headerFirst == x.function;
  if (k == kKeyWriteHead) {
    return !x.pipeHandle.empty() && !x.request.haveHeader ? sameFunction : -1;
  }
  if (k == kKeyWriteData) {
    if (!x.request.haveHeader || x.request.haveBody) return -1;
    return x.request.headerLength == r.valueSize ? 1 : 0;
  }
  if (k == kKeyReadHead) {
    // The reply header's first field is not the service's to fill; services
    // commonly repeat the function.
    return RequestWritten(x) && !x.reply.haveHeader ? sameFunction : -1;
  }
  if (k == kKeyReadData) {
    if (!x.reply.haveHeader || x.reply.haveBody) return -1;
    return x.reply.headerLength == r.valueSize ? 1 : 0;
  }
  return -1;
}

void Apply(Exchange& x, const TraceItem& r, std::deque<LogTime>* heads) {
  const std::string& k = r.key;
  if (!r.note.empty()) x.notes.push_back(k + ": " + r.note);
  // A phase's head line, traced just before its first key, belongs to
  // whichever exchange takes that key.
  auto takeHead = [heads](LogTime* time) {
    if (heads->empty()) return false;
    if (time != nullptr) *time = heads->front();
    heads->pop_front();
    return true;
  };
  if (k == kKeyFunction) {
    if (x.reply.haveBody) {
      x.closing = true;
      x.haveEnd = takeHead(&x.end) || x.haveEnd;
      if (x.haveFunction) return;
    }
    char* end = nullptr;
    const long v = strtol(r.value.c_str(), &end, 10);
    if (!r.value.empty() && end != nullptr && *end == '\0') {
      x.haveFunction = true;
      x.function = static_cast<int32_t>(v);
    } else {
      x.notes.push_back("funcid is no number: \"" + r.value + "\"");
    }
  } else if (k == kKeyPipeName) {
    if (x.closing) x.closeName = true;
    if (x.pipeName.empty()) x.pipeName = r.value;
  } else if (k == kKeyPipeHandle) {
    if (x.closing) x.closed = x.haveStart;
    if (x.pipeHandle.empty()) x.pipeHandle = r.value;
  } else if (k == kKeyPipeServer) {
    x.pipeServer = r.value;
  } else if (k == kKeyWriteHead) {
    takeHead(nullptr);
    TakeHeader(r.value, &x.request);
    if (x.request.haveHeader && x.haveFunction && x.request.headerFirst != x.function) {
      x.notes.push_back("the request header names function " +
                        std::to_string(x.request.headerFirst));
    }
  } else if (k == kKeyWriteData) {
    x.request.haveBody = true;
    x.request.body = r.value;
    x.request.bodySize = r.valueSize;
  } else if (k == kKeyReadHead) {
    takeHead(nullptr);
    TakeHeader(r.value, &x.reply);
  } else if (k == kKeyReadData) {
    x.reply.haveBody = true;
    x.reply.body = r.value;
    x.reply.bodySize = r.valueSize;
  }
}

}  // namespace

TraceEvent* TraceAssembler::Start(const TraceItem& r) {
  Open o{};
  o.event.kind = TraceEvent::Kind::Exchange;
  o.event.place = r.place;
  o.event.sequence = sequence_;
  if (r.hasHead) {
    o.event.time = r.time;
    o.event.haveTime = true;
  }
  open_.push_back(std::move(o));
  return &open_.back().event;
}

void TraceAssembler::EndHeader(std::vector<TraceEvent>* out) {
  if (!inHeader_) return;
  out->push_back(header_);
  inHeader_ = false;
  header_ = TraceEvent{};
}

void TraceAssembler::Close(size_t index, std::vector<TraceEvent>* out) {
  out->push_back(open_[index].event);
  open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TraceAssembler::EndProcess(std::vector<TraceEvent>* out) {
  for (const Open& o : open_) out->push_back(o.event);
  open_.clear();
  for (std::deque<LogTime>& queue : heads_) queue.clear();
}

void TraceAssembler::Flush(std::vector<TraceEvent>* out) {
  EndHeader(out);
  for (const Open& o : open_) out->push_back(o.event);
  open_.clear();
}

uint64_t TraceAssembler::OldestOpen() const {
  uint64_t oldest = inHeader_ ? header_.sequence : UINT64_MAX;
  for (const Open& o : open_) oldest = std::min(oldest, o.event.sequence);
  return oldest;
}

void TraceAssembler::AddDamage(const TraceItem& r, const std::string& note, uint64_t length,
                               std::vector<TraceEvent>* out) {
  TraceEvent e{};
  e.kind = TraceEvent::Kind::Damage;
  e.place = r.place;
  e.sequence = sequence_;
  e.time = r.time;
  e.haveTime = r.hasHead;
  e.note = note;
  e.length = length;
  out->push_back(e);
}

// The header of a start of the library: its records come as one run
// (written under the logger's lock).
void TraceAssembler::AddHeader(const TraceItem& r, std::vector<TraceEvent>* out) {
  const bool traceStart = r.hasHead && r.head == kHeadTraceStart;
  if (traceStart || !inHeader_) {
    // A header whose first records are in a file since emptied starts
    // where it is.
    EndHeader(out);
    if (traceStart) EndProcess(out);
    inHeader_ = true;
    header_.kind = TraceEvent::Kind::ProcessStart;
    header_.place = r.place;
    header_.sequence = sequence_;
    header_.time = r.time;
    header_.haveTime = r.hasHead;
  }
  if (r.hasKey && (r.key == kKeyComputerName || r.key == kKeyIpAddress)) {
    const bool name = r.key == kKeyComputerName;
    (name ? header_.haveComputer : header_.haveAddress) = !r.value.empty();
    (name ? header_.computer : header_.address) = r.value;
    if (!name) EndHeader(out);
  }
}

void TraceAssembler::AddTraceEnd(const TraceItem& r, std::vector<TraceEvent>* out) {
  EndProcess(out);
  TraceEvent e{};
  e.kind = TraceEvent::Kind::TraceEnd;
  e.place = r.place;
  e.sequence = sequence_;
  e.time = r.time;
  e.haveTime = true;
  out->push_back(e);
}

// An exchange's head line: the init head starts an exchange; the write,
// read and close heads wait in their queue for the exchange that takes the
// phase's first key.
void TraceAssembler::AddHead(const TraceItem& r, std::vector<TraceEvent>* out) {
  if (r.head == kHeadPipeInit) {
    Exchange& x = Start(r)->exchange;
    x.place = r.place;
    x.haveStart = true;
    x.start = r.time;
    return;
  }
  const HeadQueue head = r.head == kHeadPipeWrite  ? kWriteHeads
                         : r.head == kHeadPipeRead  ? kReadHeads
                         : r.head == kHeadPipeClose ? kCloseHeads
                                                    : kHeadQueues;
  if (head == kHeadQueues) {
    AddDamage(r, "a head line the library does not write: \"" + r.head + "\"", 0, out);
    return;
  }
  // Heads of the latest exchanges that stopped right after them are let go.
  std::deque<LogTime>& queue = heads_[head];
  queue.push_back(r.time);
  if (queue.size() > kHeadsKept) queue.pop_front();
}

// The open exchange that takes the key, the best fit first. A thread writes
// funcid and pipename right after its init head (or its reply), so of
// several exchanges at that step the oldest is taken; the other steps come
// after an operation that may fail and leave its exchange behind, so the
// latest.
TraceAssembler::Choice TraceAssembler::ChooseExchange(const TraceItem& r) const {
  const bool oldestFirst = r.key == kKeyFunction || r.key == kKeyPipeName;
  Choice choice{open_.size(), -1};
  for (size_t n = 0; n < open_.size(); ++n) {
    const size_t i = oldestFirst ? n : open_.size() - 1 - n;
    const int fit = Fit(open_[i].event.exchange, r);
    if (fit > choice.fit) {
      choice.fit = fit;
      choice.index = i;
    }
  }
  return choice;
}

// A request header names its function: when no exchange of that function
// has its pipe yet but one is waiting for it, the handle read before went
// to the wrong one of two exchanges opening at once.
size_t TraceAssembler::RepairOpenHandle(const TraceItem& r, size_t chosen) {
  FrameSide header{};
  TakeHeader(r.value, &header);
  for (size_t i = open_.size(); i-- > 0;) {
    Exchange& y = open_[i].event.exchange;
    if (header.haveHeader && y.haveFunction && y.function == header.headerFirst &&
        !y.pipeName.empty() && y.pipeHandle.empty()) {
      // The server record followed the handle it was read with.
      std::swap(y.pipeHandle, open_[chosen].event.exchange.pipeHandle);
      std::swap(y.pipeServer, open_[chosen].event.exchange.pipeServer);
      return i;
    }
  }
  return chosen;
}

// The close's pipehandle follows its pipename at once: the exchange that
// named its pipe first. Handle values are unique among open pipes, so a
// close naming the handle another exchange holds shows that two exchanges
// opening at once had theirs read the wrong way round.
size_t TraceAssembler::RepairCloseHandle(const TraceItem& r, size_t chosen) {
  size_t first = open_.size();
  for (size_t i = 0; i < open_.size(); ++i) {
    const Exchange& x = open_[i].event.exchange;
    if (x.closing && x.closeName && !x.closed &&
        (first == open_.size() || open_[i].closeNamed < open_[first].closeNamed)) {
      first = i;
    }
  }
  if (first == open_.size()) return chosen;
  // A value no open exchange holds is a new exchange's open.
  Exchange& x = open_[first].event.exchange;
  Open* holder = nullptr;
  for (Open& other : open_) {
    if (other.event.exchange.pipeHandle == r.value) holder = &other;
  }
  if (holder == nullptr) return chosen;
  if (holder->event.exchange.function == x.function) {
    // Two exchanges of one function waited for their replies at once: the
    // reply and the close belong to the one holding the handle.
    Exchange& y = holder->event.exchange;
    std::swap(x.reply, y.reply);
    std::swap(x.closing, y.closing);
    std::swap(x.closeName, y.closeName);
    std::swap(x.haveEnd, y.haveEnd);
    std::swap(x.end, y.end);
    std::swap(open_[first].closeNamed, holder->closeNamed);
    return static_cast<size_t>(holder - open_.data());
  }
  std::swap(holder->event.exchange.pipeHandle, x.pipeHandle);
  std::swap(holder->event.exchange.pipeServer, x.pipeServer);
  return first;
}

// An exchange whose start is not in the log (in a file since emptied):
// taken as far as the record says it got.
size_t TraceAssembler::StartUnseen(const TraceItem& r) {
  Exchange& x = Start(r)->exchange;
  x.place = r.place;
  const bool read = r.key == kKeyReadHead || r.key == kKeyReadData;
  const bool write = r.key == kKeyWriteHead || r.key == kKeyWriteData;
  if (read || write) x.request.haveHeader = true;
  if (read) x.request.haveBody = true;
  if (r.key == kKeyReadData) x.reply.haveHeader = true;
  if (r.key == kKeyWriteData) x.request.haveBody = false;
  return open_.size() - 1;
}

// The queue of heads the record's phase begins with, if it begins one.
std::deque<LogTime>* TraceAssembler::HeadsFor(const TraceItem& r, const Exchange& x) {
  if (r.key == kKeyWriteHead) return &heads_[kWriteHeads];
  if (r.key == kKeyReadHead) return &heads_[kReadHeads];
  if (r.key == kKeyFunction && x.reply.haveBody) return &heads_[kCloseHeads];
  return &noHeads_;
}

void TraceAssembler::Add(const TraceItem& r, std::vector<TraceEvent>* out) {
  ++sequence_;
  if (open_.size() >= kOpenMax) Close(0, out);
  if (r.damaged) {
    // A stretch that is no record.
    AddDamage(r, r.note, r.valueSize, out);
    return;
  }
  if (IsHeaderRecord(r)) {
    AddHeader(r, out);
    return;
  }
  EndHeader(out);
  if (r.hasHead && r.head == kHeadTraceEnd) {
    AddTraceEnd(r, out);
    return;
  }
  if (r.hasHead) AddHead(r, out);
  if (!r.hasKey) return;
  if (!IsKnownTraceKey(r.key)) {
    AddDamage(r, "a key the library does not write: <" + r.key + ">", 0, out);
    return;
  }
  const Choice choice = ChooseExchange(r);
  size_t chosen = choice.index;
  if (r.key == kKeyWriteHead && choice.fit == 0 && chosen != open_.size()) {
    chosen = RepairOpenHandle(r, chosen);
  }
  if (r.key == kKeyPipeHandle) chosen = RepairCloseHandle(r, chosen);
  if (chosen == open_.size()) chosen = StartUnseen(r);
  Open& taker = open_[chosen];
  Exchange& x = taker.event.exchange;
  Apply(x, r, HeadsFor(r, x));
  if (r.key == kKeyPipeName && x.closing) taker.closeNamed = sequence_;
  if (x.closing && r.key == kKeyPipeHandle) Close(chosen, out);
}

void OrderByStart(std::vector<TraceEvent>* events) {
  std::stable_sort(events->begin(), events->end(),
                   [](const TraceEvent& a, const TraceEvent& b) { return a.sequence < b.sequence; });
}

bool TraceEventInRange(const TraceEvent& event, int64_t since, int64_t until) {
  if (!event.haveTime) return true;
  const int64_t t = TimeKey(event.time);
  return (since < 0 || t >= since) && (until < 0 || t <= until);
}

}  // namespace zxlog
