// Every number zxhost prints also gets its name and meaning: the library's
// result codes, the service's download values, Win32 errors, exit codes.
#include <cstdio>

#include "zxhost/zxhost.h"

#include "service/service_values.h"

// Translates numeric codes into words for messages and into exit codes for scripts. The lookups
// for TX_ERR codes return string literals, or null for an unlisted value, which the caller must
// test before printing. The other texts are formatted in a local buffer and returned as
// std::string copies, so they stay valid after the call. Nothing here keeps state, and the
// functions can be called in any order.
const char* TxErrorName(DWORD code) {
  switch (code) {
    case TX_ERR_PARAM: return "TX_ERR_PARAM";
    case TX_ERR_MEMORY: return "TX_ERR_MEMORY";
    case TX_ERR_LENGTH: return "TX_ERR_LENGTH";
    case TX_ERR_SERVICE: return "TX_ERR_SERVICE";
    default: return nullptr;
  }
}

// Covers the same codes as TxErrorName, so a non-null name guarantees a non-null meaning.
const char* TxErrorMeaning(DWORD code) {
  switch (code) {
    case TX_ERR_PARAM: return "a required pointer argument was null";
    case TX_ERR_MEMORY: return "the library could not allocate memory";
    case TX_ERR_LENGTH: return "a string is too long for the library";
    case TX_ERR_SERVICE:
      return "the exchange with the service failed (no service on the pipe, or it broke off)";
    default: return nullptr;
  }
}

// Any non-zero result outside the four library codes becomes kExitResult: a result of 7 exits with
// 14, so the number itself has to be printed if it matters.
int ExitOfResult(DWORD result) {
  switch (result) {
    case 0: return kExitOk;
    case TX_ERR_PARAM: return kExitParam;
    case TX_ERR_MEMORY: return kExitMemory;
    case TX_ERR_LENGTH: return kExitLength;
    case TX_ERR_SERVICE: return kExitService;
    default: return kExitResult;
  }
}

std::string DownloadValueText(uint32_t value) {
  char text[256];
  // Handled before the service's own table and shown in hexadecimal, the usual form of this
  // HRESULT; in decimal it would read 2147500037.
  if (value == 0x80004005u) {
    snprintf(text, sizeof(text), "80004005 E_FAIL (no outcome from the service: the wait failed or "
                                 "the service reported no value)");
    return text;
  }
  snprintf(text, sizeof(text), "%lu %s (%s)", static_cast<unsigned long>(value),
           zxservice::DownloadValueName(value), zxservice::DownloadValueMeaning(value));
  return text;
}

// Exactly one value is success; any other, even one without a known name, counts as a failed
// download.
bool DownloadValueIsSuccess(uint32_t value) { return value == zxservice::kDownloadOk; }

// Uses a different table from DownloadValueText, so choose by which service function produced the
// number, not by the number.
std::string ServiceResultText(uint32_t result) {
  char text[256];
  snprintf(text, sizeof(text), "%lu %s (%s)", static_cast<unsigned long>(result),
           zxservice::ResultName(result), zxservice::ResultMeaning(result));
  return text;
}

std::string Win32ErrorText(DWORD error) {
  // Without IGNORE_INSERTS, system messages that contain placeholders such as %1 would ask for
  // arguments that are not passed.
  char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                           0, text, sizeof(text), nullptr);
  // System messages end in a full stop and a line break, which would split the sentence they are
  // put into. On an English system, error 2 becomes "The system cannot find the file specified
  // (error 2)". Testing n first keeps the index from going below zero.
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' ||
                   text[n - 1] == '.')) {
    --n;
  }
  char number[32];
  snprintf(number, sizeof(number), "error %lu", static_cast<unsigned long>(error));
  // Reached when the system has no text for the number, leaving just "error N".
  if (n == 0) return number;
  return std::string(text, n) + " (" + number + ")";
}

std::string ErrorLogHint(const HostSession& session) {
  // The root is empty when an inherited block could not be read.
  if (session.logRoot().empty()) return "see the library's error log";
  return "see the error log " + session.logDirectory() + "\\" + kLogPrefix + ".1/.2";
}

// The numbers are typed out here and not taken from the ExitCode enum, so a code added or changed
// there must be edited here too.
const char* ExitCodeTable() {
  return "Exit codes:\n"
         "  0    success\n"
         "  2    bad command line\n"
         "  3    set-up failed (host block, registry value, trace switch, message window)\n"
         "  4    the library cannot be loaded, or lacks an export\n"
         "  5    an input or output file cannot be read or written\n"
         "  10   TX_ERR_PARAM: a required pointer argument was null\n"
         "  11   TX_ERR_MEMORY: the library could not allocate memory\n"
         "  12   TX_ERR_LENGTH: a string is too long\n"
         "  13   TX_ERR_SERVICE: the exchange with the service failed\n"
         "  14   the service answered a result other than 0\n"
         "  15   a Tx_OleURL call returned 0: refused by the service, or no exchange\n"
         "  16   a download ended with a failure value\n"
         "  17   a wait ran out (--timeout)\n"
         "  20   a doctor check failed\n"
         "  21   doctor --strict: no check failed, but one warned\n"
         "  126  run: the program was found but could not be started\n"
         "  127  run: no such program\n"
         "  130  interrupted (Ctrl+C)\n"
         "zxhost run returns the program's own exit code once it has started it.\n";
}
