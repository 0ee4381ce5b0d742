// zxhost: a command-line host for ZENDARIX.DLL. It publishes what the
// library reads from its surroundings (host block, install directory, trace
// switch), loads the library at run time and calls one export family per
// subcommand; `doctor` checks the set-up as the library will find it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "log/log_format.h"
#include "service/command_line.h"
#include "service/conventions.h"
#include "win32/guards.h"
#include "wire/host_block.h"
#include "zendarix.h"

// ---- What the library reads (its fixed configuration) -----------------------

constexpr char kSetupKey[] = ZENDARIX_SETUP_KEY;
constexpr char kSetupValue[] = ZENDARIX_SETUP_VALUE;
constexpr char kTraceSwitchName[] = ZENDARIX_TRACE_MUTEX;
constexpr const char* kLogFolder = kLibraryLogFolder;  // appended to the log root directly
constexpr const char* kLogPrefix = kLibraryLogPrefix;
// The library keeps no log when the log root is longer than this.
constexpr size_t kLogRootMax = kLogDirectorySize - kLogRootReserve;

// The defaults match the reference service's.
constexpr uint32_t kDefaultPipeId = zxservice::kDefaultPipeId;
constexpr const char* kDefaultSuffix = zxservice::kDefaultSuffix;

// ---- Exit codes ---------------------------------------------------------------

enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 2,        // bad command line
  kExitSetup = 3,        // host block, registry, trace switch or window not set up
  kExitLibrary = 4,      // the DLL cannot be loaded or lacks an export
  kExitFile = 5,         // an input or output file cannot be read or written
  kExitParam = 10,       // TX_ERR_PARAM
  kExitMemory = 11,      // TX_ERR_MEMORY
  kExitLength = 12,      // TX_ERR_LENGTH
  kExitService = 13,     // TX_ERR_SERVICE: the exchange with the service failed
  kExitResult = 14,      // the service answered a result other than 0
  kExitZero = 15,        // a Tx_OleURL call returned 0 (refused, or no exchange)
  kExitDownload = 16,    // a download ended with a failure value
  kExitTimeout = 17,     // a wait ran out (--timeout)
  kExitDoctor = 20,      // a doctor check failed
  kExitDoctorWarned = 21,  // doctor --strict: no check failed, but one warned
  kExitCannotStart = 126,  // run: the program was found but could not be started
  kExitNoProgram = 127,    // run: no such program
  kExitInterrupted = 130,  // Ctrl+C
};

// The exit codes and their meanings, for --help.
const char* ExitCodeTable();

// ---- Options shared by every subcommand -----------------------------------------

struct HostOptions {
  uint32_t pipeId = kDefaultPipeId;
  std::string suffix = kDefaultSuffix;
  std::string logRoot;    // empty: "logs\" in the current directory
  std::string setupPath;  // empty: leave the registry as it is
  std::string dll;        // empty: ZENDARIX.DLL beside zxhost.exe
  bool trace = false;
  bool inherit = false;   // use the VELDAWEB_SHARE this process inherited
};

// What a run has set up; released by ~HostSession.
class HostSession {
 public:
  HostSession() = default;
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Publishes the host block (unless options.inherit), sets the install
  // directory when asked and creates the trace switch when asked. Returns
  // kExitOk or the exit code, after printing what went wrong.
  // `makeLogFolder`: create <log root>ADM when missing (the library does not).
  int Prepare(const HostOptions& options, bool makeLogFolder);

  const std::string& logRoot() const { return logRoot_; }
  // The block's mapping (inheritable), null with --inherit.
  HANDLE mapping() const { return mapping_.get(); }
  std::string logDirectory() const { return logRoot_ + kLogFolder; }
  // The pipe id and suffix the library calls (the block's); the suffix is
  // empty when an inherited block cannot be read.
  uint32_t pipeId() const { return pipeId_; }
  const std::string& pipeSuffix() const { return pipeSuffix_; }

 private:
  ScopedHandle mapping_;
  ScopedHandle traceSwitch_;
  std::string logRoot_;
  uint32_t pipeId_ = 0;
  std::string pipeSuffix_;
};

// The host block named by this process's VELDAWEB_SHARE, read the way the
// library reads it (for reading only when the handle grants no more:
// *readOnly then); false with what is wrong in words.
bool ReadInheritedBlock(ZendarixHostBlock* block, std::string* problem, bool* readOnly = nullptr);

// The log root made absolute, with a trailing separator.
std::string FullLogRoot(const std::string& logRoot);

// The DLL's path from --dll, or ZENDARIX.DLL beside zxhost.exe.
std::string LibraryPath(const HostOptions& options);

// ---- The library ---------------------------------------------------------------

struct Zendarix {
  HMODULE module = nullptr;
  PFN_Tx_OleURLConnect OleURLConnect;
  PFN_Tx_OleURLFinal OleURLFinal;
  PFN_Tx_OleURLCanselDownload OleURLCanselDownload;
  PFN_Tx_OleURLCanselDownloadAll OleURLCanselDownloadAll;
  PFN_Tx_OleURLGetDownloadFileName OleURLGetDownloadFileName;
  PFN_Tx_OleURLStartDownload OleURLStartDownload;
  PFN_Tx_URLSetURLPath URLSetURLPath;
  PFN_Tx_URLGetEtcFile URLGetEtcFile;
  PFN_Tx_URLGetDataFile URLGetDataFile;
  PFN_Tx_URLDeleteFileImage URLDeleteFileImage;
  PFN_wti_connect_io connect_io;
  PFN_wta_get_request get_request;
};

struct ExportName {
  const char* name;
  int ordinal;
};
constexpr int kExportCount = 12;
extern const ExportName kExports[kExportCount];

// LoadLibraryA and every export by name. On failure prints why and returns
// kExitLibrary (the module, if loaded, is released).
int LoadZendarix(const std::string& path, Zendarix* lib);

// ---- Names and meanings ---------------------------------------------------------

// "TX_ERR_SERVICE" and what it means, or null for a value that is none.
const char* TxErrorName(DWORD code);
const char* TxErrorMeaning(DWORD code);
// The exit code of a Tx_URL / wti_connect_io result.
int ExitOfResult(DWORD result);
// A function-11 value by name and meaning (the reference service's values).
std::string DownloadValueText(uint32_t value);
bool DownloadValueIsSuccess(uint32_t value);
// A result of functions 1, 2, 3 and 6 by name and meaning.
std::string ServiceResultText(uint32_t result);
// A Win32 error as "text (number)".
std::string Win32ErrorText(DWORD error);
// "see the error log ..." for messages.
std::string ErrorLogHint(const HostSession& session);

// ---- Subcommands ------------------------------------------------------------------

struct DownloadOptions {
  std::vector<std::string> urls;
  std::string inputFile;    // -i: one URL a line (- for standard input), after the URLs given
  bool wait = false;
  uint32_t timeoutMs = 0;   // 0: no limit
  std::vector<uint32_t> cancelAfter;  // {MS, N}: cancel the Nth download MS ms after the start
};

struct RawOptions {
  std::string data1, data2, text;
  bool hasText = false;
  uint32_t word = 0;
};

// The URLs of `path` (- for standard input), one a line, appended to *urls:
// blanks around each and CR taken off, blank lines and lines starting with
// # skipped. False (said why) when it cannot be read.
bool ReadUrlList(const std::string& path, std::vector<std::string>* urls);

int RunConnect(const Zendarix& lib, const HostSession& session);
int RunFinal(const Zendarix& lib);
int RunSetUrlPath(const Zendarix& lib, const HostSession& session, uint32_t kind,
                  const std::string& path);
int RunGetFile(const Zendarix& lib, const HostSession& session, bool etc, const std::string& name,
               const std::string& output);
int RunDownload(const Zendarix& lib, const HostSession& session, const DownloadOptions& options);
int RunCancel(const Zendarix& lib, const HostSession& session, uint32_t number);
int RunCancelAll(const Zendarix& lib, const HostSession& session);
int RunFileName(const Zendarix& lib, const HostSession& session, uint32_t number);
int RunRaw(const Zendarix& lib, const HostSession& session, const RawOptions& options);
int RunBox(const Zendarix& lib);

// The self-check; kExitOk when no check failed (and, with `strict`, none
// warned). It writes nothing: options.setupPath is looked at, not set.
int RunDoctor(const HostOptions& options, bool strict);

// Starts command[0] with the arguments after it, the block's mapping and
// the standard handles inherited (nothing else), waits for it and returns
// its exit code, or kExitNoProgram / kExitCannotStart.
int RunProgram(const HostSession& session, const std::vector<std::string>& command);

// One argument quoted for CreateProcess as the C run-time splits a command
// line, and a whole command line of them (the service's, which registers
// its own command line with the control manager).
using zxservice::CommandLineOf;
using zxservice::QuoteArgument;

// Set by the console handler on Ctrl+C; waits wake on it.
extern HANDLE g_interruptEvent;
