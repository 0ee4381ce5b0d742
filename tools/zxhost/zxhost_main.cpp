// zxhost [options] COMMAND [args]: see --help, and docs/zxhost.md.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>

#include "zxhost/zxhost.h"

namespace {

// Windows runs this on a thread of its own, so it does no more than set g_interruptEvent. TRUE
// marks the break as handled and keeps the default handler from ending the process; FALSE passes
// other events, such as the console window closing, to the next handler. The event has to exist
// before this handler is registered, which is the order main keeps.
BOOL WINAPI OnConsoleBreak(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(g_interruptEvent);
  return TRUE;
}

// Reads the text in base 16 and writes *value only on success, so a failed call leaves the
// caller's default in place. The limit of 8 characters keeps the number within 32 bits: "D3E0"
// gives 0xD3E0 and "FFFFFFFF" is the largest value.
bool ParsePipeId(const std::string& text, uint32_t* value) {
  if (text.empty() || text.size() > 8) return false;
  char* end = nullptr;
  const unsigned long parsed = strtoul(text.c_str(), &end, 16);
  // strtoul stops at the first character it cannot use, so anything but the terminator here means
  // leftover text: "12G4" stops at the G and is refused.
  if (*end != '\0') return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

}  // namespace

// Works in a fixed order: parse, check the options against each other, prepare the session, then
// run one command and return its exit code. A step that fails returns at once, so a wrong command
// line is refused before the session publishes or sets anything.
int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 4096);
  CLI::App app{
      "zxhost: a host for ZENDARIX.DLL on the command line. It publishes the host block\n"
      "(VELDAWEB_SHARE), optionally sets the install directory and the trace switch, loads the\n"
      "library and calls one export family per command; `doctor` checks the set-up."};
  // Exactly one subcommand must be given. The chain of parsed() tests at the end relies on this,
  // and so do the variables that several subcommands share.
  app.require_subcommand(1);
  // Lets an option of app itself stand after the subcommand, as in "connect --trace". A subcommand
  // copies this setting when it is added, so the call must come before the first add_subcommand.
  app.fallthrough();
  app.footer(ExitCodeTable());

  HostOptions options;
  std::string pipeId;
  app.add_option("--pipe-id", pipeId, "pipe id of the host block, hexadecimal (default 0000D3E0)")->type_name("HEX");
  app.add_option("--suffix", options.suffix, "pipe suffix of the host block (default zendarix)")->type_name("NAME");
  app.add_option("--log-root", options.logRoot,
                 "log root of the host block; the library logs into its ADM folder (default: logs\\ "
                 "in the current directory)")
      ->type_name("DIR");
  app.add_option("--setup-path", options.setupPath,
                 "write DIR as the install directory (HKCU value SetupPath, kept after the run); "
                 "doctor only checks DIR and writes nothing")
      ->type_name("DIR");
  app.add_flag("--trace", options.trace,
               "hold the trace switch (mutex VELDA/LOG/MUTEX/TP1) for the run: the library writes "
               "its trace log");
  app.add_option("--dll", options.dll, "the library to load (default: ZENDARIX.DLL beside zxhost.exe)")
      ->type_name("PATH");
  app.add_flag("--inherit", options.inherit,
               "publish nothing: use the host block this process inherited through VELDAWEB_SHARE");

  // Given twice, the last one counts (a script can override its defaults).
  for (CLI::Option* option : app.get_options()) {
    // Only app's own options exist at this point. With "--suffix a --suffix b" the suffix is b,
    // while options added to subcommands later keep CLI11's default, which refuses a repeated
    // single value.
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  CLI::App* connect = app.add_subcommand("connect", "Tx_OleURLConnect: greet the service");
  CLI::App* final = app.add_subcommand("final", "Tx_OleURLFinal: take leave of the service");

  uint32_t kind = 0;
  std::string path;
  CLI::App* setUrlPath = app.add_subcommand("set-url-path", "Tx_URLSetURLPath: pass a kind and a URL path");
  setUrlPath->add_option("KIND", kind, "32-bit kind, passed through")->required();
  setUrlPath->add_option("PATH", path, "the URL path, for example http://127.0.0.1:8080/")->required();

  // Both get commands write to these two strings, which works because only one of them can be
  // parsed in a run.
  std::string name, output;
  CLI::App* getData = app.add_subcommand("get-data", "Tx_URLGetDataFile: fetch a file from the service");
  CLI::App* getEtc = app.add_subcommand(
      "get-etc", "Tx_URLGetEtcFile: fetch a file from the install directory, else from the service");
  for (CLI::App* get : {getData, getEtc}) {
    get->add_option("NAME", name, "file name")->required();
    get->add_option("-o,--output", output, "write the image to FILE (- for standard output)")
        ->type_name("FILE")
        ->required();
  }

  DownloadOptions download;
  CLI::App* downloadCmd = app.add_subcommand(
      "download", "Tx_OleURLStartDownload: start downloads; with --wait, report each as it ends");
  downloadCmd->add_option("URL", download.urls, "http:// URLs, or names relative to the URL path")->required();
  downloadCmd->add_flag("--wait", download.wait,
                        "wait for every completion message; print each download's value and file");
  downloadCmd->add_option("--timeout", download.timeoutMs, "with --wait: give up after MS milliseconds (exit 17)")
      ->type_name("MS");
  // Takes two values in the order of the type name: "--cancel-after 500 2" cancels the second
  // URL's download 500 ms after the start.
  downloadCmd->add_option("--cancel-after", download.cancelAfter,
                          "MS N: with --wait, cancel the Nth download given (1 = first) MS "
                          "milliseconds after the start")
      ->type_name("MS N")
      ->expected(2);

  uint32_t number = 0;
  CLI::App* cancel = app.add_subcommand("cancel", "Tx_OleURLCanselDownload: cancel one download");
  cancel->add_option("N", number, "download number")->required();
  CLI::App* cancelAll = app.add_subcommand("cancel-all", "Tx_OleURLCanselDownloadAll: cancel every download");
  CLI::App* fileName = app.add_subcommand("file-name", "Tx_OleURLGetDownloadFileName: a download's file");
  fileName->add_option("N", number, "download number")->required();

  RawOptions raw;
  CLI::App* rawCmd = app.add_subcommand("raw", "wti_connect_io: exchange two buffers, a word and a text");
  rawCmd->add_option("--data1", raw.data1, "first buffer: TEXT, or @FILE for a file's bytes")->type_name("TEXT|@FILE");
  rawCmd->add_option("--data2", raw.data2, "second buffer: TEXT, or @FILE for a file's bytes")->type_name("TEXT|@FILE");
  rawCmd->add_option("--word", raw.word, "the 32-bit word (default 0)")->type_name("N");
  // The option pointer is kept because the string alone cannot show whether --text was given; its
  // count is read after the parse.
  CLI::Option* text = rawCmd->add_option("--text", raw.text, "the text (default: none, a null pointer)")->type_name("T");

  CLI::App* box = app.add_subcommand("box", "wta_get_request: show the library's message box");
  bool strict = false;
  CLI::App* doctor = app.add_subcommand(
      "doctor", "check what the library will find: host block, pipe, install directory, log "
                "directory, trace switch, library; with --inherit, also what the host that "
                "started it sees. Writes nothing. OK and WARN pass (exit 0), FAIL fails (exit 20)");
  doctor->add_flag("--strict", strict, "fail on warnings too (exit 21 when only warnings)");

  // Collects the program and its arguments in order. The -- before them keeps arguments that begin
  // with a dash from being read as options of zxhost.
  std::vector<std::string> program;
  CLI::App* runCmd = app.add_subcommand(
      "run", "start PROGRAM with the host block published and inherited (and the trace switch "
             "held, the install directory set, when asked), so that a host linked at load time "
             "keeps its logs; waits for it and returns its exit code.\n"
             "zxhost [--pipe-id HEX] [--suffix NAME] [--log-root DIR] [--setup-path DIR] [--trace] "
             "run -- PROGRAM ARGS... (the options may also follow run)");
  runCmd->add_option("PROGRAM", program, "the program to start and its arguments, after --")
      ->required()
      ->type_name("ARG");

  // An empty filter makes get_subcommands return every subcommand, not just the parsed ones, so
  // this has to come after the last add_subcommand.
  for (CLI::App* sub : app.get_subcommands({})) sub->footer(ExitCodeTable());

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // The help exceptions derive from ParseError and must be caught before it. Here app.exit
    // prints the help and returns 0.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the message; its return value, a CLI11 error number, is dropped in favour of
    // zxhost's own usage code.
    app.exit(e);
    return kExitUsage;
  }
  if (!pipeId.empty() && !ParsePipeId(pipeId, &options.pipeId)) {
    fprintf(stderr, "zxhost: --pipe-id wants 1 to 8 hexadecimal digits, not \"%s\"\n", pipeId.c_str());
    return kExitUsage;
  }
  // The suffix is compared with its default, so repeating the default beside --inherit passes,
  // whereas a --pipe-id is refused whatever its value.
  if (options.inherit && (!pipeId.empty() || options.suffix != kDefaultSuffix || !options.logRoot.empty())) {
    fprintf(stderr, "zxhost: --inherit uses the inherited host block; --pipe-id, --suffix and "
                    "--log-root cannot change it\n");
    return kExitUsage;
  }
  if (options.inherit && runCmd->parsed()) {
    fprintf(stderr, "zxhost: run publishes a block of its own for the program; --inherit does "
                    "not go with it\n");
    return kExitUsage;
  }
  // An explicitly empty --text counts as given, which keeps it apart from no text at all.
  raw.hasText = text->count() > 0;

  HostSession session;
  const bool isDoctor = doctor->parsed();
  // Doctor looks and writes nothing: the install directory it is given is
  // checked, not set, and it creates no log folder.
  HostOptions prepared = options;
  // Only the copy is cleared. RunDoctor gets the untouched options further down, so it still knows
  // which DIR to check.
  if (isDoctor) prepared.setupPath.clear();
  int rc = session.Prepare(prepared, !isDoctor);
  if (rc != kExitOk) return rc;
  if (isDoctor) return RunDoctor(options, strict);
  if (runCmd->parsed()) return RunProgram(session, program);

  // Doctor and run have returned by now, so main loads the library only for commands that call an
  // export, and only once the session is prepared. Being declared after session, lib is also
  // destroyed before it on every return below.
  Zendarix lib;
  rc = LoadZendarix(LibraryPath(options), &lib);
  if (rc != kExitOk) return rc;

  if (connect->parsed()) return RunConnect(lib, session);
  if (final->parsed()) return RunFinal(lib);
  if (setUrlPath->parsed()) return RunSetUrlPath(lib, session, kind, path);
  if (getData->parsed()) return RunGetFile(lib, session, false, name, output);
  if (getEtc->parsed()) return RunGetFile(lib, session, true, name, output);
  if (downloadCmd->parsed()) {
    if (download.wait) {
      // A manual-reset event stays set once signalled, so a break that comes before anything waits
      // on it is not lost. main creates it only for --wait; a plain download gets no handler here.
      g_interruptEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      SetConsoleCtrlHandler(OnConsoleBreak, TRUE);
    }
    return RunDownload(lib, session, download);
  }
  if (cancel->parsed()) return RunCancel(lib, session, number);
  if (cancelAll->parsed()) return RunCancelAll(lib, session);
  if (fileName->parsed()) return RunFileName(lib, session, number);
  if (rawCmd->parsed()) return RunRaw(lib, session, raw);
  if (box->parsed()) return RunBox(lib);
  // Not reached while each subcommand has its test above. A new subcommand without one would load
  // the library and then end here with the usage code.
  return kExitUsage;
}
