// zxhost [options] COMMAND [args]: see --help, and docs/zxhost.md.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>

#include "zxhost/zxhost.h"

namespace {

// Windows calls this on a thread of its own, so it does no more than signal the event that the
// waits watch. TRUE keeps the default handler from ending the process at once; for other events,
// such as closing the console, FALSE passes them on.
BOOL WINAPI OnConsoleBreak(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(g_interruptEvent);
  return TRUE;
}

bool ParsePipeId(const std::string& text, uint32_t* value) {
  // Eight hexadecimal digits are at most FFFFFFFF, so the length limit also keeps the value within
  // 32 bits. *value is written on success alone, which leaves the caller's default in place
  // otherwise.
  if (text.empty() || text.size() > 8) return false;
  char* end = nullptr;
  const unsigned long parsed = strtoul(text.c_str(), &end, 16);
  // strtoul stops at the first character it cannot use: "12G" leaves end at the G and is refused,
  // while "D3E0" ends at the terminator and gives 54240.
  if (*end != '\0') return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

// What the command line gives: the options every command shares, each
// command's arguments, and the subcommands, to tell which one was given.
struct CommandLine {
  HostOptions options;
  // Kept as text because it is hexadecimal and because empty means not given; CheckOptions turns
  // it into options.pipeId.
  std::string pipeId;
  uint32_t kind = 0;
  // Shared between subcommands: get-data and get-etc both fill name and output. That works because
  // one run takes exactly one subcommand.
  std::string path, name, output;
  DownloadOptions download;
  uint32_t number = 0;
  RawOptions raw;
  // The option itself is kept because its count tells an empty text that was given from no text at
  // all.
  CLI::Option* rawText = nullptr;
  bool strict = false;
  std::vector<std::string> program;
  // Owned by the CLI::App they were added to, so they are valid only while it lives. The trailing
  // underscores keep download_ and raw_ apart from the argument members above.
  CLI::App *connect = nullptr, *final = nullptr, *setUrlPath = nullptr, *getData = nullptr,
           *getEtc = nullptr, *download_ = nullptr, *cancel = nullptr, *cancelAll = nullptr,
           *fileName = nullptr, *raw_ = nullptr, *box = nullptr, *doctor = nullptr, *run = nullptr;
};

// CLI11 keeps references to the members bound here and fills them during parse, so c must stay
// where it is until parsing is over.
void AddHostOptions(CLI::App& app, CommandLine& c) {
  HostOptions& options = c.options;
  app.add_option("--pipe-id", c.pipeId, "pipe id of the host block, hexadecimal (default 0000D3E0)")->type_name("HEX");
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
    // For an ordinary option CLI11 takes a repeat as an error by default. With this, "--suffix a
    // --suffix b" leaves b. The subcommands' own options are not in this loop and keep their
    // defaults.
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
}

void AddCommands(CLI::App& app, CommandLine& c) {
  c.connect = app.add_subcommand("connect", "Tx_OleURLConnect: greet the service");
  c.final = app.add_subcommand("final", "Tx_OleURLFinal: take leave of the service");

  CLI::App* setUrlPath = app.add_subcommand("set-url-path", "Tx_URLSetURLPath: pass a kind and a URL path");
  setUrlPath->add_option("KIND", c.kind, "32-bit kind, passed through")->required();
  setUrlPath->add_option("PATH", c.path, "the URL path, for example http://127.0.0.1:8080/")->required();
  c.setUrlPath = setUrlPath;

  CLI::App* getData = app.add_subcommand("get-data", "Tx_URLGetDataFile: fetch a file from the service");
  CLI::App* getEtc = app.add_subcommand(
      "get-etc", "Tx_URLGetEtcFile: fetch a file from the install directory, else from the service");
  for (CLI::App* get : {getData, getEtc}) {
    get->add_option("NAME", c.name, "file name")->required();
    get->add_option("-o,--output", c.output, "write the image to FILE (- for standard output)")
        ->type_name("FILE")
        ->required();
  }
  c.getData = getData;
  c.getEtc = getEtc;

  DownloadOptions& download = c.download;
  CLI::App* downloadCmd = app.add_subcommand(
      "download", "Tx_OleURLStartDownload: start downloads; with --wait, report each as it ends");
  // Not marked required, since -i alone may supply the URLs; CheckOptions tests for an empty list
  // once both sources are joined.
  downloadCmd->add_option("URL", download.urls, "http:// or https:// URLs, or names relative to the URL path");
  downloadCmd->add_option("-i,--input-file", download.inputFile,
                          "FILE: more URLs, one a line (blank lines and lines starting with # skipped); "
                          "- for standard input. For more URLs than a command line takes")
      ->type_name("FILE");
  downloadCmd->add_flag("--wait", download.wait,
                        "wait for every completion message; print each download's value and file");
  downloadCmd->add_option("--timeout", download.timeoutMs, "with --wait: give up after MS milliseconds (exit 17)")
      ->type_name("MS");
  // Exactly two values go into the vector: "--cancel-after 500 2" gives {500, 2}, the delay first
  // and the download's position second.
  downloadCmd->add_option("--cancel-after", download.cancelAfter,
                          "MS N: with --wait, cancel the Nth download given (1 = first) MS "
                          "milliseconds after the start")
      ->type_name("MS N")
      ->expected(2);
  c.download_ = downloadCmd;

  c.cancel = app.add_subcommand("cancel", "Tx_OleURLCanselDownload: cancel one download");
  c.cancel->add_option("N", c.number, "download number")->required();
  c.cancelAll = app.add_subcommand("cancel-all", "Tx_OleURLCanselDownloadAll: cancel every download");
  c.fileName = app.add_subcommand("file-name", "Tx_OleURLGetDownloadFileName: a download's file");
  c.fileName->add_option("N", c.number, "download number")->required();

  RawOptions& raw = c.raw;
  CLI::App* rawCmd = app.add_subcommand("raw", "wti_connect_io: exchange two buffers, a word and a text");
  rawCmd->add_option("--data1", raw.data1, "first buffer: TEXT, or @FILE for a file's bytes")->type_name("TEXT|@FILE");
  rawCmd->add_option("--data2", raw.data2, "second buffer: TEXT, or @FILE for a file's bytes")->type_name("TEXT|@FILE");
  rawCmd->add_option("--word", raw.word, "the 32-bit word (default 0)")->type_name("N");
  c.rawText = rawCmd->add_option("--text", raw.text, "the text (default: none, a null pointer)")->type_name("T");
  c.raw_ = rawCmd;

  c.box = app.add_subcommand("box", "wta_get_request: show the library's message box");
  CLI::App* doctor = app.add_subcommand(
      "doctor", "check what the library will find: host block, pipe, install directory, log "
                "directory, trace switch, library; with --inherit, also what the host that "
                "started it sees. Writes nothing. OK and WARN pass (exit 0), FAIL fails (exit 20)");
  doctor->add_flag("--strict", c.strict, "fail on warnings too (exit 21 when only warnings)");
  c.doctor = doctor;

  CLI::App* runCmd = app.add_subcommand(
      "run", "start PROGRAM with the host block published and inherited (and the trace switch "
             "held, the install directory set, when asked), so that a host linked at load time "
             "keeps its logs; waits for it and returns its exit code.\n"
             "zxhost [--pipe-id HEX] [--suffix NAME] [--log-root DIR] [--setup-path DIR] [--trace] "
             "run -- PROGRAM ARGS... (the options may also follow run)");
  // The vector takes the program and everything after it, and "--" stops zxhost from reading the
  // program's own options as its own. Being required, it holds at least one element, which
  // RunProgram relies on when it takes command.front().
  runCmd->add_option("PROGRAM", c.program, "the program to start and its arguments, after --")
      ->required()
      ->type_name("ARG");
  c.run = runCmd;

  // The empty filter asks for every subcommand; the call without an argument would return just the
  // parsed ones, and nothing has been parsed yet. It has to come after the last add_subcommand.
  for (CLI::App* sub : app.get_subcommands({})) sub->footer(ExitCodeTable());
}

// What CLI11 cannot check of the options: kExitOk, or kExitUsage (said why).
int CheckOptions(CommandLine& c) {
  if (!c.pipeId.empty() && !ParsePipeId(c.pipeId, &c.options.pipeId)) {
    fprintf(stderr, "zxhost: --pipe-id wants 1 to 8 hexadecimal digits, not \"%s\"\n", c.pipeId.c_str());
    return kExitUsage;
  }
  const HostOptions& options = c.options;
  // The suffix has no empty state to test, so it counts as given when it differs from the default.
  if (options.inherit && (!c.pipeId.empty() || options.suffix != kDefaultSuffix || !options.logRoot.empty())) {
    fprintf(stderr, "zxhost: --inherit uses the inherited host block; --pipe-id, --suffix and "
                    "--log-root cannot change it\n");
    return kExitUsage;
  }
  // An inheriting session has a null mapping, so RunProgram would have nothing to duplicate for
  // the program.
  if (options.inherit && c.run->parsed()) {
    fprintf(stderr, "zxhost: run publishes a block of its own for the program; --inherit does "
                    "not go with it\n");
    return kExitUsage;
  }
  c.raw.hasText = c.rawText->count() > 0;
  if (c.download_->parsed()) {
    // The list is read before the session is prepared, so an unreadable file ends the run with
    // nothing published or written to the registry.
    if (!c.download.inputFile.empty() && !ReadUrlList(c.download.inputFile, &c.download.urls)) return kExitFile;
    // Also catches a list file that holds nothing but blank lines and comments.
    if (c.download.urls.empty()) {
      fprintf(stderr, "zxhost: download wants at least one URL, given or in the file of -i\n");
      return kExitUsage;
    }
  }
  return kExitOk;
}

// The command that calls the library, once it is loaded.
int RunLibraryCommand(const CommandLine& c, const Zendarix& lib, const HostSession& session) {
  if (c.connect->parsed()) return RunConnect(lib, session);
  if (c.final->parsed()) return RunFinal(lib);
  if (c.setUrlPath->parsed()) return RunSetUrlPath(lib, session, c.kind, c.path);
  if (c.getData->parsed()) return RunGetFile(lib, session, false, c.name, c.output);
  if (c.getEtc->parsed()) return RunGetFile(lib, session, true, c.name, c.output);
  if (c.download_->parsed()) {
    if (c.download.wait) {
      // The event must exist before the handler that signals it is installed. It is manual-reset,
      // so after one Ctrl+C it stays set and later waits see it too. Without --wait, Ctrl+C keeps
      // its default effect and ends the process.
      g_interruptEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      SetConsoleCtrlHandler(OnConsoleBreak, TRUE);
    }
    return RunDownload(lib, session, c.download);
  }
  if (c.cancel->parsed()) return RunCancel(lib, session, c.number);
  if (c.cancelAll->parsed()) return RunCancelAll(lib, session);
  if (c.fileName->parsed()) return RunFileName(lib, session, c.number);
  if (c.raw_->parsed()) return RunRaw(lib, session, c.raw);
  if (c.box->parsed()) return RunBox(lib);
  // Doctor and run have already returned from main, so no subcommand that can be parsed gets this
  // far.
  return kExitUsage;
}

}  // namespace

// Each stage returns its own exit code and stops the run on failure: parse, check, prepare the
// session, load the library, call it. The session comes before the load because the library reads
// the published block from its surroundings.
int main(int argc, char** argv) {
  // The Windows C run-time treats _IOLBF as full buffering, so text waits until 4096 bytes are
  // filled or it is flushed. Code that moves the cursor or starts a program has to flush first.
  setvbuf(stdout, nullptr, _IOLBF, 4096);
  CLI::App app{
      "zxhost: a host for ZENDARIX.DLL on the command line. It publishes the host block\n"
      "(VELDAWEB_SHARE), optionally sets the install directory and the trace switch, loads the\n"
      "library and calls one export family per command; `doctor` checks the set-up."};
  app.require_subcommand(1);
  // Lets the shared options follow the subcommand, as in "connect --trace". Subcommands copy this
  // setting when they are created, so it must be made before AddCommands.
  app.fallthrough();
  app.footer(ExitCodeTable());
  CommandLine c;
  AddHostOptions(app, c);
  AddCommands(app, c);
  try {
    // The help exceptions derive from ParseError and so must be caught before it; exit prints the
    // help and returns 0. For a real error exit prints the message, and its own code is dropped in
    // favour of kExitUsage.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }
  int rc = CheckOptions(c);
  if (rc != kExitOk) return rc;

  HostSession session;
  const bool isDoctor = c.doctor->parsed();
  // Doctor looks and writes nothing: the install directory it is given is
  // checked, not set, and it creates no log folder.
  HostOptions prepared = c.options;
  if (isDoctor) prepared.setupPath.clear();
  rc = session.Prepare(prepared, !isDoctor);
  if (rc != kExitOk) return rc;
  // Gets c.options rather than the prepared copy, whose setupPath was cleared, so that the
  // directory can still be checked.
  if (isDoctor) return RunDoctor(c.options, c.strict);
  // Returns before the load: the started program loads the library itself, and zxhost needs no
  // copy.
  if (c.run->parsed()) return RunProgram(session, c.program);

  Zendarix lib;
  rc = LoadZendarix(LibraryPath(c.options), &lib);
  if (rc != kExitOk) return rc;
  return RunLibraryCommand(c, lib, session);
}
