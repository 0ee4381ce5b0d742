/*
 * Renders error and trace events as lines for people or JSON objects for scripts, and adds up
 * figures over both logs. The Print functions for events send their lines through Line, which
 * escapes them, while the JSON functions store text raw, so their result has to be escaped when it
 * is written out, as SafeJson does. Message bodies are decoded anew by DecodeBody for each view.
 * StatsCounter takes events from either log in any order through its two Add methods; Result then
 * builds the Stats that PrintStats and StatsJson show.
 */
#include "zxlog/views.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "log/error_codes.h"
#include "zxlog/safe_text.h"
#include "zxlog/win32_errors.h"

namespace zxlog {
namespace {

using json = nlohmann::ordered_json;

// Pads with zeros to at least `width` digits but never shortens: 0x2A with width 4 gives "002A",
// and 0x12345 with width 4 gives all five digits. The buffer fits the eight digits of a full
// value; a `width` above 15 would be cut.
std::string Hex(uint32_t v, int width) {
  char text[16];
  snprintf(text, sizeof(text), "%0*X", width, static_cast<unsigned>(v));
  return text;
}

// Text: printable ASCII, tabs and line breaks.
bool Printable(const std::string& bytes) {
  // An empty string passes as printable, so ItemText tests for emptiness before it asks.
  for (const unsigned char c : bytes) {
    if ((c < 0x20 || c > 0x7E) && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// The trailing dots speak only of bytes held here: three bytes 01 02 03 with `max` 2 give "01 02
// ...". That the log itself kept fewer bytes than the item had is for the caller to mark.
std::string HexBytes(const std::string& bytes, size_t max) {
  std::string text;
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    if (i != 0) text += ' ';
    text += Hex(static_cast<unsigned char>(bytes[i]), 2);
  }
  if (bytes.size() > max) text += " ...";
  return text;
}

// An item for people: text in quotes where printable, hex otherwise, cut
// after `textMax` characters or `hexMax` bytes. `size`: its whole length,
// when `bytes` holds only its first bytes.
std::string ItemText(const std::string& bytes, size_t textMax = 80, size_t hexMax = 32,
                     uint64_t size = 0) {
  // With no bytes at hand, `size` decides: 0 means the item really was empty, 72 gives "(72 bytes,
  // not kept)". The default of 0 therefore means that `bytes` is the whole item.
  if (bytes.empty() && size == 0) return "(empty)";
  const bool more = size > bytes.size();
  if (bytes.empty()) return "(" + std::to_string(size) + " bytes, not kept)";
  if (Printable(bytes)) {
    // The cut comes before the escaping, so it counts raw bytes and can't split an escape such as
    // \x1B. Line escapes the result once more, which changes nothing.
    return "\"" + SafeText(bytes.substr(0, textMax)) +
           (bytes.size() > textMax || more ? "\"..." : "\"");
  }
  // HexBytes has already added its dots when more than `hexMax` bytes are held, so they are added
  // here only in the other case: 32 bytes held of 100 get them here, 40 held of 100 get them
  // there, and neither gets them twice.
  return "hex " + HexBytes(bytes, hexMax) + (more && bytes.size() <= hexMax ? " ..." : "");
}

// For scripts: the whole item up to a bound, as text or hex.
constexpr size_t kJsonItemMax = 4096;
// Unlike ItemText, this tests only the part it shows, so an unprintable byte after the first 4096
// does not turn the item into hex. The text goes in unescaped, since escaping here as well would
// double the backslashes in the written JSON.
json ItemJson(const std::string& bytes, uint64_t size = 0) {
  json j;
  const std::string shown = bytes.substr(0, kJsonItemMax);
  if (Printable(shown)) {
    j["text"] = shown;
  } else {
    std::string hex;
    for (const unsigned char c : shown) hex += Hex(c, 2);
    j["hex"] = hex;
  }
  // Set for either kind of loss, the bound above or a log that kept fewer bytes than `size`. The
  // key is absent when nothing is missing, so a script must not expect a false.
  if (bytes.size() > kJsonItemMax || size > bytes.size()) j["cut"] = true;
  return j;
}

// 65535 stays "65535", while 65536 becomes "65536 (0x00010000)".
std::string FieldValue(uint32_t v) {
  std::string text = std::to_string(v);
  // Handles, result codes and the like read better in hexadecimal.
  if (v > 0xFFFF) text += " (0x" + Hex(v, 8) + ")";
  return text;
}

// A file number other than 1 or 2 falls back to slot 0, which keeps the index inside the array of
// three names.
std::string PlaceText(const Place& place, const PairNames& names) {
  const int f = place.file == 1 || place.file == 2 ? place.file : 0;
  return names.file[f] + " at byte " + std::to_string(place.offset);
}

// Callers merge these two keys into their own object with update, which would overwrite a "file"
// or "offset" already there.
json PlaceJson(const Place& place, const PairNames& names) {
  const int f = place.file == 1 || place.file == 2 ? place.file : 0;
  return json{{"file", names.file[f]}, {"offset", place.offset}};
}

// Every line a view prints: what came from the log is escaped here.
void Line(std::ostream& out, const std::string& text) { out << SafeText(text) << '\n'; }

// Never returns null, so callers can append the result to a string directly.
const char* FunctionLabel(int32_t function) {
  const char* name = FunctionName(function);
  return name != nullptr ? name : "a function the library does not send";
}

void PrintSide(const char* title, int32_t function, bool reply, const FrameSide& side,
               std::ostream& out) {
  if (!side.haveHeader) return;
  Line(out, std::string("  ") + title + ": header " + (reply ? "field " : "function ") +
                std::to_string(side.headerFirst) + ", length " + std::to_string(side.headerLength));
  if (!side.haveBody) {
    // A request with length 0 has no body to miss and gets no remark; a reply without a body is
    // always remarked on, even at length 0.
    if (side.headerLength != 0 || reply) Line(out, "    (no body in the log)");
    return;
  }
  // `side.body` may hold only the first bytes; `bodySize` carries the whole length along, so that
  // the decoder can tell the two apart.
  const DecodedBody d = DecodeBody(function, reply, side.body, side.bodySize);
  for (const DecodedField& f : d.fields) {
    char name[32];
    snprintf(name, sizeof(name), "%-16s", f.name.c_str());
    Line(out, std::string("    ") + name + " " + FieldValue(f.value));
  }
  for (const DecodedItem& i : d.items) {
    // An item that is not inside the body has no bytes to show. The JSON view still lists it, with
    // "inside" false and no contents.
    if (!i.inside) continue;
    char name[32];
    snprintf(name, sizeof(name), "%-16s", i.name.c_str());
    Line(out, std::string("    ") + name + " " + ItemText(i.bytes, 80, 32, i.length));
  }
  for (const std::string& n : d.notes) Line(out, "    note: " + n);
  // The raw bytes are a fallback for a body that gave neither fields nor items, so decoded content
  // is not shown twice.
  if (d.fields.empty() && d.items.empty() && !side.body.empty()) {
    Line(out, "    bytes            " + ItemText(side.body, 80, 32, side.bodySize));
  }
}

// A script can tell three states apart: null when there is no header, "body" set to null when only
// the header was logged, and otherwise the decoded keys with no "body" at all.
json SideJson(int32_t function, bool reply, const FrameSide& side) {
  if (!side.haveHeader) return nullptr;
  json j;
  j["header"] = json{{reply ? "first" : "function", side.headerFirst},
                     {"length", side.headerLength}};
  if (!side.haveBody) {
    j["body"] = nullptr;
    return j;
  }
  const DecodedBody d = DecodeBody(function, reply, side.body, side.bodySize);
  // The larger of the two is the whole length: 64 bytes held of 200 give 200, and 72 held with a
  // `bodySize` of 0 give 72.
  j["length"] = std::max<uint64_t>(side.body.size(), side.bodySize);
  // Created as an object up front, so a body without fields yields {} and not null; the array of
  // items below is made for the same reason.
  j["fields"] = json::object();
  for (const DecodedField& f : d.fields) j["fields"][f.name] = f.value;
  j["items"] = json::array();
  for (const DecodedItem& i : d.items) {
    json item{{"name", i.name}, {"length", i.length}, {"offset", i.offset}, {"inside", i.inside}};
    // Merges "text" or "hex", and perhaps "cut", into the item's own object.
    if (i.inside) item.update(ItemJson(i.bytes, i.length));
    j["items"].push_back(item);
  }
  j["notes"] = d.notes;
  if (d.fields.empty() && d.items.empty()) j["bytes"] = ItemJson(side.body, side.bodySize);
  return j;
}

// Codes the tables don't know give null for "operation" and "reason", with the numbers still
// beside them. The json(...) around both branches gives the conditional operator one common type.
json ErrorLineJson(const ErrorLine& l, const PairNames& names) {
  const OperationInfo* o = FindOperation(l.rtn);
  const ReasonInfo* r = FindReason(l.rtn, l.rsn);
  json j{{"time", FormatTime(l.time)},
         {"rtn", l.rtn},
         {"operation", o != nullptr ? json(o->name) : json(nullptr)},
         {"rsn", l.rsn},
         {"reason", r != nullptr ? json(r->meaning) : json(nullptr)},
         {"error", l.error},
         {"error_name", Win32ErrorName(l.error)},
         {"error_message", Win32ErrorMessage(l.error)}};
  j.update(PlaceJson(l.place, names));
  return j;
}

// -1 stands for an exchange whose start or end is unknown. An end before the start comes out
// negative too, so callers test for less than 0 and leave out both.
int64_t Duration(const Exchange& x) {
  return x.haveStart && x.haveEnd ? TimeKey(x.end) - TimeKey(x.start) : -1;
}

}  // namespace

void PrintErrorEvent(const ErrorEvent& e, const PairNames& names, std::ostream& out) {
  if (e.damaged) {
    Line(out, PlaceText(e.damage.place, names) + ": " + e.damage.what + " (" +
                  std::to_string(e.damage.length) + " bytes skipped)");
    return;
  }
  // Reads the first line without a check, so an event that is not damaged must hold at least one
  // line.
  Line(out, FormatTime(e.lines.front().time) + "  " + EventSentence(e));
  for (const ErrorLine& l : e.lines) Line(out, "    " + DescribeErrorLine(l));
}

json ErrorEventJson(const ErrorEvent& e, const PairNames& names) {
  if (e.damaged) {
    json j{{"kind", "damage"}, {"length", e.damage.length}, {"note", e.damage.what}};
    j.update(PlaceJson(e.damage.place, names));
    return j;
  }
  // The operation named here is that of the event's subject line, which EventSubject picks, while
  // the time is taken from the first line. The two need not be the same line.
  const ErrorLine& subject = EventSubject(e);
  const OperationInfo* o = FindOperation(subject.rtn);
  json j{{"kind", "failure"},
         {"time", FormatTime(e.lines.front().time)},
         {"rtn", subject.rtn},
         {"operation", o != nullptr ? json(o->name) : json(nullptr)},
         {"function", EventFunction(e)},
         {"sentence", EventSentence(e)},
         {"lines", json::array()}};
  for (const ErrorLine& l : e.lines) j["lines"].push_back(ErrorLineJson(l, names));
  return j;
}

void PrintTraceEvent(const TraceEvent& e, const PairNames& names, std::ostream& out) {
  const std::string time = e.haveTime ? FormatTime(e.time) : std::string(19, '?');
  switch (e.kind) {
    case TraceEvent::Kind::ProcessStart:
      Line(out, time + "  process start: computer " +
                    (e.haveComputer ? e.computer : std::string("unknown")) + ", ip address " +
                    (e.haveAddress ? e.address : std::string("unknown")));
      return;
    case TraceEvent::Kind::TraceEnd:
      Line(out, time + "  trace end");
      return;
    case TraceEvent::Kind::Damage:
      Line(out, PlaceText(e.place, names) + ": " + e.note);
      return;
    // The other kinds have returned by now, so everything after the switch may rely on
    // `e.exchange`.
    case TraceEvent::Kind::Exchange:
      break;
  }
  const Exchange& x = e.exchange;
  std::string head = time + "  exchange: ";
  if (x.haveFunction) {
    head += "function " + std::to_string(x.function) + " " + FunctionLabel(x.function);
  } else {
    head += "function unknown";
  }
  head += ", pipe " + (x.pipeName.empty() ? std::string("unknown") : x.pipeName) + ", handle " +
          (x.pipeHandle.empty() ? std::string("none") : x.pipeHandle);
  if (!x.pipeServer.empty()) head += ", server " + x.pipeServer;
  head += ", " + ExchangeOutcome(x);
  // The pipe, handle and server names come from the log; they are joined raw and escaped here
  // together with the rest.
  Line(out, head);
  PrintSide("request", x.function, false, x.request, out);
  PrintSide("reply", x.function, true, x.reply, out);
  for (const std::string& n : x.notes) Line(out, "  note: " + n);
}

std::string ExchangeSummary(const Exchange& x) {
  std::string text = x.haveFunction
                         ? "function " + std::to_string(x.function) + " " + FunctionLabel(x.function)
                         : std::string("function unknown");
  // Lengths and offsets only say where the items are: the items tell more.
  // So do the host's window and message, which only route its notice.
  auto locates = [](const std::string& name) {
    // Matches by substring, so a new field with "length" or "offset" anywhere in its name drops
    // out of the summary as well.
    return name.find("length") != std::string::npos || name.find("offset") != std::string::npos ||
           name == "window" || name == "message";
  };
  if (x.request.haveBody) {
    const DecodedBody d = DecodeBody(x.function, false, x.request.body, x.request.bodySize);
    for (const DecodedItem& i : d.items) {
      if (i.inside && !i.bytes.empty()) text += " " + ItemText(i.bytes, 40, 8, i.length);
    }
    // Fields of the request stand in only when it decoded to no items at all; items that are
    // merely empty don't bring them back.
    if (d.items.empty()) {
      for (const DecodedField& f : d.fields) {
        if (!locates(f.name)) text += " " + f.name + " " + FieldValue(f.value);
      }
    }
  }
  if (x.reply.haveBody) {
    // The reply shows the sizes of its items, not their contents: a field "result" of 5 and an
    // item "image" of 300 bytes add " -> result 5, image 300 bytes".
    const DecodedBody d = DecodeBody(x.function, true, x.reply.body, x.reply.bodySize);
    std::string shown;
    for (const DecodedField& f : d.fields) {
      if (!locates(f.name)) shown += (shown.empty() ? "" : ", ") + f.name + " " + FieldValue(f.value);
    }
    for (const DecodedItem& i : d.items) {
      if (i.inside && i.length != 0) {
        shown += (shown.empty() ? "" : ", ") + i.name + " " + std::to_string(i.length) + " bytes";
      }
    }
    if (!shown.empty()) text += " -> " + shown;
  }
  text += "; " + ExchangeOutcome(x);
  if (!x.notes.empty()) text += " (with notes: zxlog trace shows them)";
  // The summary is returned and not printed through Line, so it has to be escaped here. Item texts
  // pass through twice, which leaves them unchanged.
  return SafeText(text);
}

json TraceEventJson(const TraceEvent& e, const PairNames& names) {
  json j;
  // The keys keep the order in which they are set, so "time" leads each object and "file" and
  // "offset", merged in after the switch, close it.
  j["time"] = e.haveTime ? json(FormatTime(e.time)) : json(nullptr);
  switch (e.kind) {
    case TraceEvent::Kind::ProcessStart:
      j["kind"] = "process_start";
      j["computer"] = e.haveComputer ? json(e.computer) : json(nullptr);
      j["ip_address"] = e.haveAddress ? json(e.address) : json(nullptr);
      break;
    case TraceEvent::Kind::TraceEnd:
      j["kind"] = "trace_end";
      break;
    case TraceEvent::Kind::Damage:
      j["kind"] = "damage";
      j["note"] = e.note;
      j["length"] = e.length;
      break;
    case TraceEvent::Kind::Exchange: {
      const Exchange& x = e.exchange;
      j["kind"] = "exchange";
      j["end"] = x.haveEnd ? json(FormatTime(x.end)) : json(nullptr);
      j["function"] = x.haveFunction ? json(x.function) : json(nullptr);
      const char* name = x.haveFunction ? FunctionName(x.function) : nullptr;
      j["function_name"] = name != nullptr ? json(name) : json(nullptr);
      // A missing pipe name stays an empty string here, whereas a missing handle or server becomes
      // null.
      j["pipe"] = x.pipeName;
      j["handle"] = x.pipeHandle.empty() ? json(nullptr) : json(x.pipeHandle);
      j["server"] = x.pipeServer.empty() ? json(nullptr) : json(x.pipeServer);
      j["complete"] = x.closed;
      j["outcome"] = ExchangeOutcome(x);
      j["request"] = SideJson(x.function, false, x.request);
      j["reply"] = SideJson(x.function, true, x.reply);
      j["notes"] = x.notes;
      break;
    }
  }
  j.update(PlaceJson(e.place, names));
  return j;
}

void StatsCounter::Add(const TraceEvent& e) {
  if (e.kind == TraceEvent::Kind::Damage) ++s_.damaged;
  // Damage ends here too, already counted. An exchange without a known function is left out of
  // every figure, so the total equals the sum over the functions.
  if (e.kind != TraceEvent::Kind::Exchange || !e.exchange.haveFunction) return;
  const Exchange& x = e.exchange;
  // A new map entry starts with all counts at zero, but its `function` has to be set by hand.
  Stats::PerFunction& f = functions_[x.function];
  f.function = x.function;
  ++f.exchanges;
  if (!x.closed) ++f.unfinished;
  ++s_.exchanges;
  if (x.haveStart) {
    LogTime minute = x.start;
    // With the seconds cleared, starts at 10:15:02 and 10:15:47 get the same key and share one
    // slot.
    minute.second = 0;
    auto& slot = minutes_[TimeKey(minute)];
    slot.first = minute;
    ++slot.second;
  }
  // Comes after the counting, so an exchange without a usable duration still counts and is only
  // kept from the slowest.
  if (Duration(x) < 0) return;
  // The five longest, the earlier first among equals; without their bodies.
  Exchange kept = x;
  kept.request.body.clear();
  kept.reply.body.clear();
  // The comparison is reversed because the list runs from longest to shortest. upper_bound puts a
  // newcomer after its equals: a 7 added to 9, 7, 7, 3 lands just before the 3.
  auto at = std::upper_bound(s_.slowest.begin(), s_.slowest.end(), kept,
                             [](const Exchange& a, const Exchange& b) { return Duration(a) > Duration(b); });
  s_.slowest.insert(at, std::move(kept));
  // A newcomer shorter than the five already kept was inserted last and drops off again here.
  if (s_.slowest.size() > 5) s_.slowest.resize(5);
}

void StatsCounter::Add(const ErrorEvent& e) {
  if (e.damaged) {
    ++s_.damaged;
    return;
  }
  ++s_.failures;
  const int32_t fn = EventFunction(e);
  // 0 means that the event belongs to no function. It still counts as a failure and under its
  // reason. A function seen only in the error log gets an entry with no exchanges.
  if (fn != 0) {
    Stats::PerFunction& f = functions_[fn];
    f.function = fn;
    ++f.failures;
  }
  ++reasons_[{e.lines.front().rtn, e.lines.front().rsn}];
}

Stats StatsCounter::Result() const {
  // Works on a copy and leaves the counters alone, so it can be called between two Adds or more
  // than once. The maps hand over functions and reasons in ascending order of their codes.
  Stats s = s_;
  for (const auto& f : functions_) s.functions.push_back(f.second);
  for (const auto& r : reasons_) s.reasons.push_back({r.first.first, r.first.second, r.second});
  for (const auto& m : minutes_) {
    // Only a strictly higher count replaces the best so far, so among equals the first in key
    // order stays: counts of 3, 5, 5 pick the second minute.
    if (m.second.second > s.busiestCount) {
      s.haveBusiest = true;
      s.busiestMinute = m.second.first;
      s.busiestCount = m.second.second;
    }
  }
  return s;
}

void PrintStats(const Stats& s, std::ostream& out) {
  // Rows are written without Line because they hold only numbers, times and text from the
  // program's own tables. snprintf cuts a row at 159 characters, its line break included, so
  // longer table texts or wider columns need a larger buffer.
  char line[160];
  out << s.exchanges << " exchanges, " << s.failures << " failures";
  if (s.damaged != 0) out << ", " << s.damaged << " damaged stretches";
  out << "\n\nper function      exchanges  unfinished  failures\n";
  for (const Stats::PerFunction& f : s.functions) {
    const char* name = FunctionName(f.function);
    snprintf(line, sizeof(line), "  %2d %-28s %6d %11d %9d\n", static_cast<int>(f.function),
             name != nullptr ? name : "?", f.exchanges, f.unfinished, f.failures);
    out << line;
  }
  out << "\nfailures per reason (the innermost line)\n";
  for (const Stats::PerReason& r : s.reasons) {
    const OperationInfo* o = FindOperation(r.rtn);
    const ReasonInfo* info = FindReason(r.rtn, r.rsn);
    snprintf(line, sizeof(line), "  %04X/%04X %6d  %s: %s\n", static_cast<unsigned>(r.rtn),
             static_cast<unsigned>(r.rsn), r.failures, o != nullptr ? o->name : "?",
             info != nullptr ? info->meaning : "?");
    out << line;
  }
  out << "\nslowest exchanges\n";
  // Add let in only durations of 0 or more, so the -1 for an unknown one does not turn up here.
  for (const Exchange& x : s.slowest) {
    const char* name = FunctionName(x.function);
    snprintf(line, sizeof(line), "  %4llds  %s  function %d %s\n",
             static_cast<long long>(Duration(x)), FormatTime(x.start).c_str(),
             static_cast<int>(x.function), name != nullptr ? name : "?");
    out << line;
  }
  out << "\nbusiest minute\n";
  if (s.haveBusiest) {
    // The first 16 characters leave out the seconds, which Add had set to zero.
    out << "  " << FormatTime(s.busiestMinute).substr(0, 16) << "  " << s.busiestCount
        << " exchanges\n";
  } else {
    out << "  none (no exchange in the trace)\n";
  }
}

json StatsJson(const Stats& s) {
  json j{{"exchanges", s.exchanges}, {"failures", s.failures}, {"damaged", s.damaged}};
  j["functions"] = json::array();
  for (const Stats::PerFunction& f : s.functions) {
    const char* name = FunctionName(f.function);
    // The nested braces become a JSON object because each inner pair begins with a string. A name
    // the tables don't know is null here, where the text view prints "?".
    j["functions"].push_back({{"function", f.function},
                              {"name", name != nullptr ? json(name) : json(nullptr)},
                              {"exchanges", f.exchanges},
                              {"unfinished", f.unfinished},
                              {"failures", f.failures}});
  }
  j["reasons"] = json::array();
  for (const Stats::PerReason& r : s.reasons) {
    const ReasonInfo* info = FindReason(r.rtn, r.rsn);
    j["reasons"].push_back({{"rtn", r.rtn},
                            {"rsn", r.rsn},
                            {"reason", info != nullptr ? json(info->meaning) : json(nullptr)},
                            {"failures", r.failures}});
  }
  j["slowest"] = json::array();
  for (const Exchange& x : s.slowest) {
    j["slowest"].push_back(
        {{"time", FormatTime(x.start)}, {"function", x.function}, {"seconds", Duration(x)}});
  }
  j["busiest_minute"] = s.haveBusiest ? json{{"minute", FormatTime(s.busiestMinute).substr(0, 16)},
                                             {"exchanges", s.busiestCount}}
                                      : json(nullptr);
  return j;
}

std::string CodesMarkdown() {
  std::string text = "| qorn_rtn | operation | what it is |\n|---|---|---|\n";
  size_t n = 0;
  const OperationInfo* ops = Operations(&n);
  for (size_t i = 0; i < n; ++i) {
    // The texts go into the table as they are, so a "|" or a line break in a name or meaning would
    // break its row.
    text += "| " + Hex(ops[i].rtn, 4) + " | `" + ops[i].name + "` | " + ops[i].meaning + " |\n";
  }
  text += "\n| qorn_rtn | qorn_rsn | reason | meaning |\n|---|---|---|---|\n";
  const ReasonInfo* reasons = Reasons(&n);
  for (size_t i = 0; i < n; ++i) {
    // Scope 0 marks a reason that is not tied to a single operation code; any other scope is
    // printed in the form of the first table's codes, so the two can be matched.
    const std::string scope = reasons[i].scope == 0 ? "exports" : Hex(reasons[i].scope, 4);
    text += "| " + scope + " | " + Hex(reasons[i].rsn, 4) + " | " + reasons[i].name + " | " +
            reasons[i].meaning + " |\n";
  }
  return text;
}

}  // namespace zxlog
