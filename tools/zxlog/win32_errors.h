// The Win32 last-error values the library can meet, with their symbolic
// names and messages, in one place; and what a value means for the step
// that failed ("the service is not running").
#pragma once

#include <cstdint>
#include <string>

namespace zxlog {

struct Win32Error {
  uint32_t code;
  const char* name;     // "ERROR_FILE_NOT_FOUND"
  const char* message;  // "the system cannot find the file specified"
};

// Null for a value not in the table.
const Win32Error* FindWin32Error(uint32_t code);

// "ERROR_FILE_NOT_FOUND", or "error 0x00001234" for an unknown value.
std::string Win32ErrorName(uint32_t code);
// The system's message, or "an error this tool does not know".
std::string Win32ErrorMessage(uint32_t code);

// What `error` says about the failed step (rtn, rsn), where it says more
// than its message: for the pipe's wait or open with ERROR_FILE_NOT_FOUND,
// "the service is not running". Null otherwise.
const char* Win32ErrorHint(uint32_t rtn, uint32_t rsn, uint32_t error);

}  // namespace zxlog
