#include "views.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "log/error_codes.h"
#include "win32_errors.h"

namespace zxlog {
namespace {

using json = nlohmann::ordered_json;

std::string Hex(uint32_t v, int width) {
  char text[16];
  snprintf(text, sizeof(text), "%0*X", width, static_cast<unsigned>(v));
  return text;
}

// Text: printable ASCII, tabs and line breaks.
bool Printable(const std::string& bytes) {
  for (const unsigned char c : bytes) {
    if ((c < 0x20 || c > 0x7E) && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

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
// after `textMax` characters or `hexMax` bytes.
std::string ItemText(const std::string& bytes, size_t textMax = 80, size_t hexMax = 32) {
  if (bytes.empty()) return "(empty)";
  if (Printable(bytes)) {
    return "\"" + Escaped(bytes.substr(0, textMax)) + (bytes.size() > textMax ? "\"..." : "\"");
  }
  return "hex " + HexBytes(bytes, hexMax);
}

// For scripts: the whole item up to a bound, as text or hex.
constexpr size_t kJsonItemMax = 4096;
json ItemJson(const std::string& bytes) {
  json j;
  const std::string shown = bytes.substr(0, kJsonItemMax);
  if (Printable(shown)) {
    j["text"] = shown;
  } else {
    std::string hex;
    for (const unsigned char c : shown) hex += Hex(c, 2);
    j["hex"] = hex;
  }
  if (bytes.size() > kJsonItemMax) j["cut"] = true;
  return j;
}

std::string FieldValue(uint32_t v) {
  std::string text = std::to_string(v);
  // Handles, result codes and the like read better in hexadecimal.
  if (v > 0xFFFF) text += " (0x" + Hex(v, 8) + ")";
  return text;
}

std::string PlaceText(const Place& place, const PairNames& names) {
  const int f = place.file == 1 || place.file == 2 ? place.file : 0;
  return names.file[f] + " at byte " + std::to_string(place.offset);
}

json PlaceJson(const Place& place, const PairNames& names) {
  const int f = place.file == 1 || place.file == 2 ? place.file : 0;
  return json{{"file", names.file[f]}, {"offset", place.offset}};
}

const char* FunctionLabel(int32_t function) {
  const char* name = FunctionName(function);
  return name != nullptr ? name : "a function the library does not send";
}

void PrintSide(const char* title, int32_t function, bool reply, const FrameSide& side,
               std::ostream& out) {
  if (!side.haveHeader) return;
  out << "  " << title << ": header " << (reply ? "field " : "function ") << side.headerFirst
      << ", length " << side.headerLength << "\n";
  if (!side.haveBody) {
    if (side.headerLength != 0 || reply) out << "    (no body in the log)\n";
    return;
  }
  const DecodedBody d = DecodeBody(function, reply, side.body);
  for (const DecodedField& f : d.fields) {
    char name[32];
    snprintf(name, sizeof(name), "%-16s", f.name.c_str());
    out << "    " << name << " " << FieldValue(f.value) << "\n";
  }
  for (const DecodedItem& i : d.items) {
    if (!i.inside) continue;
    char name[32];
    snprintf(name, sizeof(name), "%-16s", i.name.c_str());
    out << "    " << name << " " << ItemText(i.bytes) << "\n";
  }
  for (const std::string& n : d.notes) out << "    note: " << n << "\n";
  if (d.fields.empty() && d.items.empty() && !side.body.empty()) {
    out << "    bytes            " << ItemText(side.body) << "\n";
  }
}

json SideJson(int32_t function, bool reply, const FrameSide& side) {
  if (!side.haveHeader) return nullptr;
  json j;
  j["header"] = json{{reply ? "first" : "function", side.headerFirst},
                     {"length", side.headerLength}};
  if (!side.haveBody) {
    j["body"] = nullptr;
    return j;
  }
  const DecodedBody d = DecodeBody(function, reply, side.body);
  j["length"] = side.body.size();
  j["fields"] = json::object();
  for (const DecodedField& f : d.fields) j["fields"][f.name] = f.value;
  j["items"] = json::array();
  for (const DecodedItem& i : d.items) {
    json item{{"name", i.name}, {"length", i.length}, {"offset", i.offset}, {"inside", i.inside}};
    if (i.inside) item.update(ItemJson(i.bytes));
    j["items"].push_back(item);
  }
  j["notes"] = d.notes;
  if (d.fields.empty() && d.items.empty()) j["bytes"] = ItemJson(side.body);
  return j;
}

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

int64_t Duration(const Exchange& x) {
  return x.haveStart && x.haveEnd ? TimeKey(x.end) - TimeKey(x.start) : -1;
}

}  // namespace

void PrintErrorEvent(const ErrorEvent& e, const PairNames& names, std::ostream& out) {
  if (e.damaged) {
    out << PlaceText(e.damage.place, names) << ": " << e.damage.what << " (" << e.damage.length
        << " bytes skipped)\n";
    return;
  }
  out << FormatTime(e.lines.front().time) << "  " << EventSentence(e) << "\n";
  for (const ErrorLine& l : e.lines) out << "    " << DescribeErrorLine(l) << "\n";
}

json ErrorEventJson(const ErrorEvent& e, const PairNames& names) {
  if (e.damaged) {
    json j{{"kind", "damage"}, {"length", e.damage.length}, {"note", e.damage.what}};
    j.update(PlaceJson(e.damage.place, names));
    return j;
  }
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
      out << time << "  process start: computer "
          << (e.haveComputer ? e.computer : std::string("unknown")) << ", ip address "
          << (e.haveAddress ? e.address : std::string("unknown")) << "\n";
      return;
    case TraceEvent::Kind::TraceEnd:
      out << time << "  trace end\n";
      return;
    case TraceEvent::Kind::Damage:
      out << PlaceText(e.place, names) << ": " << e.note << "\n";
      return;
    case TraceEvent::Kind::Exchange:
      break;
  }
  const Exchange& x = e.exchange;
  out << time << "  exchange: ";
  if (x.haveFunction) {
    out << "function " << x.function << " " << FunctionLabel(x.function);
  } else {
    out << "function unknown";
  }
  out << ", pipe " << (x.pipeName.empty() ? "unknown" : x.pipeName) << ", handle "
      << (x.pipeHandle.empty() ? "none" : x.pipeHandle) << ", " << ExchangeOutcome(x) << "\n";
  PrintSide("request", x.function, false, x.request, out);
  PrintSide("reply", x.function, true, x.reply, out);
  for (const std::string& n : x.notes) out << "  note: " << n << "\n";
}

std::string ExchangeSummary(const Exchange& x) {
  std::string text = x.haveFunction
                         ? "function " + std::to_string(x.function) + " " + FunctionLabel(x.function)
                         : std::string("function unknown");
  // Lengths and offsets only say where the items are: the items tell more.
  // So do the host's window and message, which only route its notice.
  auto locates = [](const std::string& name) {
    return name.find("length") != std::string::npos || name.find("offset") != std::string::npos ||
           name == "window" || name == "message";
  };
  if (x.request.haveBody) {
    const DecodedBody d = DecodeBody(x.function, false, x.request.body);
    for (const DecodedItem& i : d.items) {
      if (i.inside && !i.bytes.empty()) text += " " + ItemText(i.bytes, 40, 8);
    }
    if (d.items.empty()) {
      for (const DecodedField& f : d.fields) {
        if (!locates(f.name)) text += " " + f.name + " " + FieldValue(f.value);
      }
    }
  }
  if (x.reply.haveBody) {
    const DecodedBody d = DecodeBody(x.function, true, x.reply.body);
    std::string shown;
    for (const DecodedField& f : d.fields) {
      if (!locates(f.name)) shown += (shown.empty() ? "" : ", ") + f.name + " " + FieldValue(f.value);
    }
    for (const DecodedItem& i : d.items) {
      if (i.inside && !i.bytes.empty()) {
        shown += (shown.empty() ? "" : ", ") + i.name + " " + std::to_string(i.length) + " bytes";
      }
    }
    if (!shown.empty()) text += " -> " + shown;
  }
  text += "; " + ExchangeOutcome(x);
  if (!x.notes.empty()) text += " (with notes: zxlog trace shows them)";
  return text;
}

json TraceEventJson(const TraceEvent& e, const PairNames& names) {
  json j;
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
      j["pipe"] = x.pipeName;
      j["handle"] = x.pipeHandle.empty() ? json(nullptr) : json(x.pipeHandle);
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

Stats ComputeStats(const std::vector<ErrorEvent>& errors, const std::vector<TraceEvent>& trace) {
  Stats s;
  std::map<int32_t, Stats::PerFunction> functions;
  std::map<std::pair<uint32_t, uint32_t>, int> reasons;
  std::map<int64_t, std::pair<LogTime, int>> minutes;
  std::vector<Exchange> timed;
  for (const TraceEvent& e : trace) {
    if (e.kind == TraceEvent::Kind::Damage) ++s.damaged;
    if (e.kind != TraceEvent::Kind::Exchange || !e.exchange.haveFunction) continue;
    const Exchange& x = e.exchange;
    Stats::PerFunction& f = functions[x.function];
    f.function = x.function;
    ++f.exchanges;
    if (!x.closed) ++f.unfinished;
    ++s.exchanges;
    if (x.haveStart) {
      LogTime minute = x.start;
      minute.second = 0;
      auto& slot = minutes[TimeKey(minute)];
      slot.first = minute;
      ++slot.second;
    }
    if (Duration(x) >= 0) timed.push_back(x);
  }
  for (const ErrorEvent& e : errors) {
    if (e.damaged) {
      ++s.damaged;
      continue;
    }
    ++s.failures;
    const int32_t fn = EventFunction(e);
    if (fn != 0) {
      Stats::PerFunction& f = functions[fn];
      f.function = fn;
      ++f.failures;
    }
    ++reasons[{e.lines.front().rtn, e.lines.front().rsn}];
  }
  for (const auto& f : functions) s.functions.push_back(f.second);
  for (const auto& r : reasons) s.reasons.push_back({r.first.first, r.first.second, r.second});
  std::stable_sort(timed.begin(), timed.end(),
                   [](const Exchange& a, const Exchange& b) { return Duration(a) > Duration(b); });
  if (timed.size() > 5) timed.resize(5);
  s.slowest = timed;
  for (const auto& m : minutes) {
    if (m.second.second > s.busiestCount) {
      s.haveBusiest = true;
      s.busiestMinute = m.second.first;
      s.busiestCount = m.second.second;
    }
  }
  return s;
}

void PrintStats(const Stats& s, std::ostream& out) {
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
  for (const Exchange& x : s.slowest) {
    const char* name = FunctionName(x.function);
    snprintf(line, sizeof(line), "  %4llds  %s  function %d %s\n",
             static_cast<long long>(Duration(x)), FormatTime(x.start).c_str(),
             static_cast<int>(x.function), name != nullptr ? name : "?");
    out << line;
  }
  out << "\nbusiest minute\n";
  if (s.haveBusiest) {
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
    text += "| " + Hex(ops[i].rtn, 4) + " | `" + ops[i].name + "` | " + ops[i].meaning + " |\n";
  }
  text += "\n| qorn_rtn | qorn_rsn | reason | meaning |\n|---|---|---|---|\n";
  const ReasonInfo* reasons = Reasons(&n);
  for (size_t i = 0; i < n; ++i) {
    const std::string scope = reasons[i].scope == 0 ? "exports" : Hex(reasons[i].scope, 4);
    text += "| " + scope + " | " + Hex(reasons[i].rsn, 4) + " | " + reasons[i].name + " | " +
            reasons[i].meaning + " |\n";
  }
  return text;
}

}  // namespace zxlog
