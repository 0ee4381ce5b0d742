// The reference service's reading of request bodies, and the content names
// it takes from them (a download's names: engine/download_naming.h). Pure code: no platform calls, so it is unit-tested and
// fuzzed natively. Every field and item is read by the protocol's table
// (wire/body.h): a body shorter than its fields, or an item that reaches past
// the body, makes the read fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/engine/download_naming.h"
#include "wire/layouts.h"

namespace zxservice {

// What the service takes from a client. A header announcing more than
// kMaxRequestBody is closed unanswered; a body longer than its function's
// limit (RequestBodyLimit) is read and dropped as it arrives, and the
// function's refusal is answered (RefusalReply).
constexpr uint32_t kMaxRequestBody = 64u << 20;
// The longest URL path (function 1), file name (functions 2 and 3), URL or
// download name (function 10) and function-11 text the service takes is
// kMaxUrlLength (engine/download_naming.h).
// Functions without items (8, 9, 12, 13, 14, unknown ones) take this much.
constexpr uint32_t kMaxFixedBody = 64;
uint32_t RequestBodyLimit(int32_t function);

// The request bodies are read by the protocol's table: wire::ReadBody on
// wire::RequestOf<function> fails when the body is too short for the
// function's fields or one of its items reaches past the body. The 4
// trailing zero bytes the library adds are not required.

// The bytes of an item read from a request body, as a view of the body and
// as a string.
std::string_view ItemView(const wire::Item& item);
std::string ItemText(const wire::Item& item);

// True when `name`, appended to the content folder, names a file below it:
// the rule the library applies to names below its install directory, one
// implementation for both (api/local_name.h).
bool StaysInContentFolder(const std::string& name);

// A file name of functions 2 and 3 that names a file below the content
// folder (and, appended to the URL path, a resource below it): not empty, no
// NUL byte, none of the characters that let a name leave a folder or change a
// URL's meaning (leading "\" or "/", ":", a ".." component, "?", "#", "@"),
// no control characters, no component that names a device (CON, NUL, AUX,
// PRN, COM1-9, LPT1-9 with any extension, trailing spaces or dots; CONIN$,
// CONOUT$). The name is checked as it stands and once more percent-decoded
// ("%2e%2e/x" is refused): an HTTP server decodes it.
bool ContentNameAllowed(const std::string& name);

}  // namespace zxservice
