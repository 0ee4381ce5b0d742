/*
 * Puts Win32 error numbers into words, in two independent ways. FindWin32Error searches one
 * constant table, and the name and message functions build on it with a fallback for unknown
 * codes. Win32ErrorHint does not use the table: it looks at the failed step first and the error
 * second, because the same number means different things at different steps. The pointers handed
 * out refer to static data, so nobody has to free them.
 */
#include "zxlog/win32_errors.h"

#include <cstdio>

#include "log/error_codes.h"

namespace zxlog {
namespace {

// The search goes from the top and takes the first match, so the ascending order is only for the
// reader, but a second row with the same code would never be found. A new row is enough for a name
// and message; a hint needs its own rule in Win32ErrorHint.
const Win32Error kErrors[] = {
    {0, "ERROR_SUCCESS", "the operation completed successfully"},
    {2, "ERROR_FILE_NOT_FOUND", "the system cannot find the file specified"},
    {3, "ERROR_PATH_NOT_FOUND", "the system cannot find the path specified"},
    {4, "ERROR_TOO_MANY_OPEN_FILES", "the system cannot open the file"},
    {5, "ERROR_ACCESS_DENIED", "access is denied"},
    {6, "ERROR_INVALID_HANDLE", "the handle is invalid"},
    {8, "ERROR_NOT_ENOUGH_MEMORY", "not enough memory resources are available to process this command"},
    {14, "ERROR_OUTOFMEMORY", "not enough memory resources are available to complete this operation"},
    {31, "ERROR_GEN_FAILURE", "a device attached to the system is not functioning"},
    {32, "ERROR_SHARING_VIOLATION", "the process cannot access the file because it is being used by another process"},
    {50, "ERROR_NOT_SUPPORTED", "the request is not supported"},
    {53, "ERROR_BAD_NETPATH", "the network path was not found"},
    {87, "ERROR_INVALID_PARAMETER", "the parameter is incorrect"},
    {109, "ERROR_BROKEN_PIPE", "the pipe has been ended"},
    {121, "ERROR_SEM_TIMEOUT", "the semaphore timeout period has expired"},
    {123, "ERROR_INVALID_NAME", "the filename, directory name, or volume label syntax is incorrect"},
    {161, "ERROR_BAD_PATHNAME", "the specified path is invalid"},
    {164, "ERROR_MAX_THRDS_REACHED", "no more threads can be created in the system"},
    {203, "ERROR_ENVVAR_NOT_FOUND", "the system could not find the environment option that was entered"},
    {231, "ERROR_PIPE_BUSY", "all pipe instances are busy"},
    {232, "ERROR_NO_DATA", "the pipe is being closed"},
    {233, "ERROR_PIPE_NOT_CONNECTED", "no process is on the other end of the pipe"},
    {234, "ERROR_MORE_DATA", "more data is available"},
    {535, "ERROR_PIPE_CONNECTED", "there is a process on other end of the pipe"},
    {536, "ERROR_PIPE_LISTENING", "waiting for a process to open the other end of the pipe"},
    {995, "ERROR_OPERATION_ABORTED", "the I/O operation has been aborted because of either a thread exit or an application request"},
    {996, "ERROR_IO_INCOMPLETE", "overlapped I/O event is not in a signaled state"},
    {997, "ERROR_IO_PENDING", "overlapped I/O operation is in progress"},
    {1400, "ERROR_INVALID_WINDOW_HANDLE", "invalid window handle"},
    {1450, "ERROR_NO_SYSTEM_RESOURCES", "insufficient system resources exist to complete the requested service"},
    {1455, "ERROR_COMMITMENT_LIMIT", "the paging file is too small for this operation to complete"},
    {1816, "ERROR_NOT_ENOUGH_QUOTA", "not enough quota is available to process this command"},
};

}  // namespace

// 0 is in the table, so success gives an entry and not null.
const Win32Error* FindWin32Error(uint32_t code) {
  for (const Win32Error& e : kErrors) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

// Always gives something to print: 10061, which has no row, becomes "error 0x0000274D".
std::string Win32ErrorName(uint32_t code) {
  const Win32Error* e = FindWin32Error(code);
  if (e != nullptr) return e->name;
  char text[32];
  snprintf(text, sizeof(text), "error 0x%08X", static_cast<unsigned>(code));
  return text;
}

// The fallback leaves out the number, so an unknown code can be recognised only from
// Win32ErrorName.
std::string Win32ErrorMessage(uint32_t code) {
  const Win32Error* e = FindWin32Error(code);
  return e != nullptr ? e->message : "an error this tool does not know";
}

const char* Win32ErrorHint(uint32_t rtn, uint32_t rsn, uint32_t error) {
  if (rtn == kRtnServiceCall) {
    // The three steps that wait for the pipe or open it share their hints: error 5 at any of them
    // means that access to the pipe was refused, while 231 there has no hint and ends in null.
    const bool waitOrOpen = rsn == kRsnFirstWait || rsn == kRsnOpen || rsn == kRsnBusyWait;
    if (waitOrOpen && (error == 2 || error == 3)) return "the service is not running";
    if (waitOrOpen && error == 5) return "the service's pipe refuses this user";
    if (waitOrOpen && error == 121) return "the service did not free an instance of its pipe";
    // This rule and the next depend on the reason alone and hold for any `error`, even 0.
    if (rsn == kRsnNoPipeName) return "check VELDAWEB_SHARE and the host block's pipe suffix";
    if (rsn == kRsnUntrustedServer) {
      return "a program of another user holds the service's pipe (the trace's pipeserver names it)";
    }
  }
  // Once the connection stands, `rsn` no longer matters: 109, 232 and 233 all say that the other
  // end is gone, whether the request was being written or the reply read.
  if (rtn == kRtnWriteRequest || rtn == kRtnReadReply) {
    if (error == 109 || error == 232 || error == 233) return "the service closed the connection";
    if (error == 8 || error == 14 || error == 1450) return "the system ran out of resources";
  }
  // Null is the normal answer for a combination without a rule, so callers must test for it before
  // they append the hint to a text.
  return nullptr;
}

}  // namespace zxlog
