/*
 * Turns a command line into output and an exit code. Run guards RunCommand against exceptions;
 * RunCommand parses into Options, converts the time bounds into a Filter and hands both to Errors,
 * Trace or StatsCommand. Errors and Trace each wrap a reader and the state that joins records into
 * events in a collect callable, and Show calls it once, or repeatedly when following, filtering
 * and printing what it delivers. StatsCommand instead counts the filtered events of both logs and
 * prints one summary.
 */
#include "zxlog/cli.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <new>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "zxlog/events.h"
#include "zxlog/log_parse.h"
#include "zxlog/pair_reader.h"
#include "zxlog/safe_text.h"
#include "zxlog/views.h"

namespace zxlog {
namespace {

// The defaults also serve subcommands that don't register an option: stats has no --follow, so the
// flag stays false there. A last of 0 means no limit.
struct Options {
  std::string directory;
  bool json = false;
  std::string since;
  std::string until;
  int function = 0;
  bool follow = false;
  size_t last = 0;
  int pollMs = 250;
};

// A negative bound leaves that side of the range open, and function 0 lets all functions through.
struct Filter {
  int64_t since = -1;
  int64_t until = -1;
  int function = 0;
};

// DIR may be the log directory itself or a log root holding ADM.
std::string LogDirectory(const std::string& dir) {
  namespace fs = std::filesystem;
  // Passing an error code makes an unreadable path count as absent instead of throwing.
  std::error_code ec;
  // One of these names is enough, and it wins over an ADM directory beneath the same path.
  for (const char* name : {"zendarix.1", "zendarix.2", "zendarix.F1", "zendarix.F2"}) {
    if (fs::exists(fs::path(dir) / name, ec)) return dir;
  }
  const fs::path adm = fs::path(dir) / "ADM";
  if (fs::is_directory(adm, ec)) return adm.string();
  // With neither found, the path goes on as typed, so the later message names what the user gave.
  return dir;
}

// Indexed by the reader's file numbers, 1 and 2; slot 0 holds a placeholder.
PairNames NamesOf(const PairReader& reader) {
  PairNames names;
  names.file[0] = "?";
  names.file[1] = reader.Name(1);
  names.file[2] = reader.Name(2);
  return names;
}

// Damaged error events pass both the time and the function filter, so no filter can hide that part
// of the log was unreadable. An intact event whose operation is unknown has function 0 and is
// dropped once --function is given.
bool Keep(const ErrorEvent& e, const Filter& f) {
  if (!ErrorEventInRange(e, f.since, f.until)) return false;
  return f.function == 0 || e.damaged || EventFunction(e) == f.function;
}

// Damage passes the function filter, but if it carries a time it must still lie in range. With
// --function set, process starts, trace ends and exchanges whose function was never read are
// dropped.
bool Keep(const TraceEvent& e, const Filter& f) {
  if (!TraceEventInRange(e, f.since, f.until)) return false;
  if (f.function == 0 || e.kind == TraceEvent::Kind::Damage) return true;
  return e.kind == TraceEvent::Kind::Exchange && e.exchange.haveFunction &&
         e.exchange.function == f.function;
}

bool Damaged(const ErrorEvent& e) { return e.damaged; }
// A single note on an exchange is enough to count as damage; an exchange that merely stopped early
// has none and does not.
bool Damaged(const TraceEvent& e) {
  return e.kind == TraceEvent::Kind::Damage ||
         (e.kind == TraceEvent::Kind::Exchange && !e.exchange.notes.empty());
}

// The logs hold text in the system code page, which need not be UTF-8:
// such bytes come out as U+FFFD rather than stopping the output.
std::string Dump(const nlohmann::ordered_json& j) { return SafeJson(j); }

void Print(const ErrorEvent& e, const PairNames& n, bool json, std::ostream& out) {
  if (json) {
    out << Dump(ErrorEventJson(e, n)) << "\n";
  } else {
    PrintErrorEvent(e, n, out);
  }
}

void Print(const TraceEvent& e, const PairNames& n, bool json, std::ostream& out) {
  if (json) {
    out << Dump(TraceEventJson(e, n)) << "\n";
  } else {
    PrintTraceEvent(e, n, out);
  }
}

template <typename Event>
using Sink = std::function<void(const Event&)>;

// Reads the pair once (or, following, again and again) and prints its
// events as they are read (with --last, the last N of them). Returns the
// exit code.
template <typename Event, typename Collect>
int Show(PairReader& reader, const Options& o, const Filter& filter, bool noFileIsNoFailure,
         Collect collect, std::ostream& out, std::ostream& err, const std::atomic<bool>* stop) {
  const PairNames names = NamesOf(reader);
  bool damaged = false;
  std::vector<std::string> problems;
  std::deque<Event> last;
  // The first pass is final unless following: final gives out groups still open, while following
  // keeps them pending so that later polls can complete them.
  collect(!o.follow,
          Sink<Event>([&](const Event& e) {
            if (!Keep(e, filter)) return;
            // Held back until the pass ends, since only then is it known which events are the
            // last. With --last 2 and events A, B, C, the third makes the size 3 > 2 and A is
            // dropped. Damage in dropped events does not affect the exit code.
            if (o.last != 0) {
              last.push_back(e);
              if (last.size() > o.last) last.pop_front();
              return;
            }
            damaged = damaged || Damaged(e);
            Print(e, names, o.json, out);
          }),
          &problems);
  // Asked only after the first pass. When following, missing files are no error, because the
  // library may create them later.
  if (!reader.found() && !o.follow) {
    std::error_code ec;
    const std::string dir = SafeText(o.directory);
    if (noFileIsNoFailure && std::filesystem::is_directory(o.directory, ec)) {
      // The library creates its error log with the first failure.
      err << "zxlog: no " << reader.Name(1) << " or " << reader.Name(2) << " in " << dir
          << ": no failure was logged\n";
      return kExitOk;
    }
    err << "zxlog: no " << reader.Name(1) << " or " << reader.Name(2) << " in " << dir
        << ": give the log directory (the log root with ADM appended)\n";
    return kExitNoLog;
  }
  for (const Event& e : last) {
    damaged = damaged || Damaged(e);
    Print(e, names, o.json, out);
  }
  last.clear();
  for (const std::string& p : problems) err << "zxlog: " << SafeText(p) << "\n";
  out.flush();
  // Later passes print at once and ignore --last, which limits only what was there at the start.
  const Sink<Event> print([&](const Event& e) {
    if (Keep(e, filter)) Print(e, names, o.json, out);
  });
  // The stop flag is looked at once per round, so ending can take one poll interval plus one pass.
  while (o.follow && (stop == nullptr || !stop->load())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(o.pollMs));
    problems.clear();
    collect(false, print, &problems);
    out.flush();
  }
  if (o.follow) {
    // Ended: what is still open (exchanges that stopped) is shown as it is.
    collect(true, print, &problems);
    out.flush();
  }
  if (damaged) {
    err << "zxlog: parts of the log could not be read; everything else is shown\n";
    return kExitDamaged;
  }
  // A problem with a file as a whole yields the damaged code even when no event was damaged.
  return problems.empty() ? kExitOk : kExitDamaged;
}

int Errors(const Options& o, const Filter& f, std::ostream& out, std::ostream& err,
           const std::atomic<bool>* stop) {
  PairReader reader(o.directory, PairKind::Error);
  // Lives outside collect so that a chain of lines split across two polls is still joined into one
  // event.
  ChainGrouper grouper;
  auto collect = [&](bool final, const Sink<ErrorEvent>& sink,
                     std::vector<std::string>* problems) {
    PollErrorEvents(&reader, &grouper, final, problems, sink);
  };
  return Show<ErrorEvent>(reader, o, f, true, collect, out, err, stop);
}

// Events of the trace wait until none that began before them is still open
// (see ForEachTraceEvent); following, each goes once its close is traced.
int Trace(const Options& o, const Filter& f, std::ostream& out, std::ostream& err,
          const std::atomic<bool>* stop) {
  PairReader reader(o.directory, PairKind::Trace);
  TraceAssembler assembler;
  // Kept between polls together with the assembler: finished events wait here while an older
  // exchange is open.
  std::vector<TraceEvent> events;
  auto collect = [&](bool final, const Sink<TraceEvent>& sink,
                     std::vector<std::string>* problems) {
    PollTraceEvents(&reader, &assembler, &events, final, o.follow, problems, sink);
  };
  return Show<TraceEvent>(reader, o, f, false, collect, out, err, stop);
}

int StatsCommand(const Options& o, const Filter& f, std::ostream& out, std::ostream& err) {
  std::vector<std::string> problems;
  bool haveErrors = false;
  bool haveTrace = false;
  // Both logs feed one counter, and either log alone is enough; only when both are missing is it
  // kExitNoLog.
  StatsCounter counter;
  ForEachErrorEvent(o.directory, &haveErrors, &problems, [&](const ErrorEvent& e) {
    if (Keep(e, f)) counter.Add(e);
  });
  ForEachTraceEvent(o.directory, &haveTrace, &problems, [&](const TraceEvent& e) {
    if (Keep(e, f)) counter.Add(e);
  });
  if (!haveErrors && !haveTrace) {
    err << "zxlog: no log files (zendarix.1, zendarix.F1, ...) in " << SafeText(o.directory)
        << ": give the log directory (the log root with ADM appended)\n";
    return kExitNoLog;
  }
  const Stats stats = counter.Result();
  if (o.json) {
    out << Dump(StatsJson(stats)) << "\n";
  } else {
    PrintStats(stats, out);
  }
  for (const std::string& p : problems) err << "zxlog: " << SafeText(p) << "\n";
  // The condition groups as (damaged or problems) before the question mark.
  return stats.damaged != 0 || !problems.empty() ? kExitDamaged : kExitOk;
}

int RunCommand(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
               const std::atomic<bool>* stop) {
  CLI::App app{"zxlog: reads ZENDARIX.DLL's error and trace logs", "zxlog"};
  // Exactly one subcommand must be given, which the dispatch at the end relies on.
  app.require_subcommand(1);
  app.footer(
      "Text from the logs is printed with its control characters written out (\\x1B, \\u009B,\n"
      "\\t, \\r, \\n); --json gives the text itself, JSON-escaped.\n"
      "Exit codes: 0 everything read; 2 a wrong command line; 3 no such log; 4 some input\n"
      "could not be read (damaged bytes, each stretch named; a log file that is a directory,\n"
      "FIFO or device, named and not read): everything else is shown; 5 zxlog itself failed\n"
      "(out of memory): the output stops short.");
  // The parser writes into these fields through references, so this object must outlive the parse.
  // The subcommands can share it because only one runs.
  Options o;
  auto addCommon = [&o](CLI::App* cmd, bool follow) {
    cmd->add_option("DIR", o.directory, "the log directory (or the log root holding ADM)")
        ->required();
    cmd->add_flag("--json", o.json, "one JSON object per line (see doc/zxlog.md)");
    cmd->add_option("--since", o.since, "only from this local time: YYYY/MM/DD [hh:mm[:ss]]");
    cmd->add_option("--until", o.until, "only up to this local time: YYYY/MM/DD [hh:mm[:ss]]");
    // The range check refuses 0, which keeps 0 free to mean no function filter.
    cmd->add_option("--function", o.function, "only this service function number (1-14)")
        ->check(CLI::Range(1, 255));
    if (follow) {
      cmd->add_flag("--follow", o.follow, "keep reading as the library writes (Ctrl+C ends)");
      cmd->add_option("--last", o.last, "only the last N events (of what is there at the start)");
      cmd->add_option("--poll-ms", o.pollMs, "how often --follow looks, in ms")
          ->check(CLI::Range(10, 10000));
    }
  };
  CLI::App* errors = app.add_subcommand("errors", "the error lines, one event per failed call");
  addCommon(errors, true);
  CLI::App* trace = app.add_subcommand("trace", "the trace records, one block per exchange");
  addCommon(trace, true);
  CLI::App* stats =
      app.add_subcommand("stats", "exchanges and failures per function and reason, slowest, busiest");
  addCommon(stats, false);
  CLI::App* codes = app.add_subcommand("codes", "the table of operations and reasons (Markdown)");

  try {
    // Both help exceptions derive from ParseError, so their handlers must come before it.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    // A subcommand's own --help.
    if (e.get_exit_code() == 0) {
      for (CLI::App* sub : app.get_subcommands()) out << sub->help();
      return kExitOk;
    }
    err << "zxlog: " << e.what() << "\n" << "run 'zxlog --help' for the commands and options\n";
    return kExitUsage;
  }
  // Needs no directory, so it returns before times and paths are looked at.
  if (codes->parsed()) {
    out << CodesMarkdown();
    return kExitOk;
  }
  Filter f;
  LogTime t;
  // Bad times end with the usage code before any log is opened. Both bounds are inclusive: an
  // event whose key equals either one is kept.
  if (!o.since.empty()) {
    if (!ParseUserTime(o.since, false, &t)) {
      err << "zxlog: --since " << o.since << ": expected YYYY/MM/DD [hh:mm[:ss]]\n";
      return kExitUsage;
    }
    f.since = TimeKey(t);
  }
  if (!o.until.empty()) {
    if (!ParseUserTime(o.until, true, &t)) {
      err << "zxlog: --until " << o.until << ": expected YYYY/MM/DD [hh:mm[:ss]]\n";
      return kExitUsage;
    }
    f.until = TimeKey(t);
  }
  f.function = o.function;
  // Replaces the typed path, so reading and later messages use the resolved directory.
  o.directory = LogDirectory(o.directory);
  if (errors->parsed()) return Errors(o, f, out, err, stop);
  if (trace->parsed()) return Trace(o, f, out, err, stop);
  // codes, errors and trace have returned by now, so stats is the one left.
  return StatsCommand(o, f, out, err);
}

}  // namespace

// The bad_alloc handler must precede the std::exception one, its base class. The last return is
// reached only after a handler has written its message.
int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
        const std::atomic<bool>* stop) {
  // Reading is bounded by the records, but memory can still run out (a
  // --last of millions): that, or any other failure of zxlog's own, ends it
  // with its own exit code, never with an abort.
  try {
    return RunCommand(argc, argv, out, err, stop);
  } catch (const std::bad_alloc&) {
    err << "zxlog: out of memory; the output above stops short\n";
  } catch (const std::exception& e) {
    err << "zxlog: " << SafeText(e.what()) << "; the output above stops short\n";
  }
  return kExitFailed;
}

}  // namespace zxlog
