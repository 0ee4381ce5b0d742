// The reference service's reading of request bodies, and the names it
// derives from them. Pure code: no platform calls, so it is unit-tested and
// fuzzed natively. Every field and item is read through the library's own
// bounds-checked ReplyReader: a body shorter than its fields, or an item that
// reaches past the body, makes the parse fail.
#pragma once

#include <cstdint>
#include <string>

namespace zxservice {

// What the service takes from a client. A header announcing more than
// kMaxRequestBody is closed unanswered; a body longer than its function's
// limit (RequestBodyLimit) is read and dropped as it arrives, and the
// function's refusal is answered (RefusalReply).
constexpr uint32_t kMaxRequestBody = 64u << 20;
// The longest URL path (function 1), file name (functions 2 and 3), URL or
// download name (function 10) and function-11 text the service takes.
constexpr uint32_t kMaxUrlLength = 8192;
// Functions without items (8, 9, 12, 13, 14, unknown ones) take this much.
constexpr uint32_t kMaxFixedBody = 64;
uint32_t RequestBodyLimit(int32_t function);

// Bytes inside a request body; `data` is not to be read when `length` is 0.
struct Bytes {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  std::string str() const {
    return length == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), length);
  }
};

struct SetUrlPathRequest {  // function 1
  uint32_t kind = 0;
  Bytes path;
};
struct FileRequest {  // functions 2 and 3
  Bytes name;
};
struct ConnectIoRequest {  // function 6
  uint32_t word = 0;
  Bytes data1, data2, text;
};
struct StartDownloadRequest {  // function 10
  uint32_t window = 0, message = 0;
  Bytes url;
};
struct WaitDownloadRequest {  // function 11
  uint32_t window = 0, message = 0, number = 0;
  Bytes text;
};

// Each returns false, leaving *out partly filled, when the body is too short
// for the function's fields or one of its items reaches past the body. The 4
// trailing zero bytes the library adds are not required.
bool ParseSetUrlPath(const uint8_t* body, uint32_t length, SetUrlPathRequest* out);
bool ParseFileRequest(const uint8_t* body, uint32_t length, FileRequest* out);
bool ParseConnectIo(const uint8_t* body, uint32_t length, ConnectIoRequest* out);
bool ParseStartDownload(const uint8_t* body, uint32_t length, StartDownloadRequest* out);
bool ParseWaitDownload(const uint8_t* body, uint32_t length, WaitDownloadRequest* out);
// Functions 12 and 14: one download number.
bool ParseDownloadNumber(const uint8_t* body, uint32_t length, uint32_t* number);

// A file name of functions 2 and 3 that names a file below the content
// folder (and, appended to the URL path, a resource below it): not empty, no
// NUL byte, none of the characters that let a name leave a folder or change a
// URL's meaning (leading "\" or "/", ":", a ".." component, "?", "#", "@"),
// no control characters, no component that names a device (CON, NUL, AUX,
// PRN, COM1-9, LPT1-9 with any extension, trailing spaces or dots; CONIN$,
// CONOUT$). The name is checked as it stands and once more percent-decoded
// ("%2e%2e/x" is refused): an HTTP server decodes it.
bool ContentNameAllowed(const std::string& name);

// `text` with every "%XX" (two hexadecimal digits) replaced by its byte.
std::string PercentDecoded(const std::string& text);

// True when the path component `name` opens a device rather than a file:
// the library's device names (IsDeviceName) and CONIN$ and CONOUT$, in any
// case, with trailing spaces or dots.
bool IsDeviceComponent(const std::string& name);

// True when `url` starts with a scheme ("letters://").
bool HasUrlScheme(const std::string& url);
// The URL a name of function 10 stands for: the name itself when it has a
// scheme, else the URL path followed by the name; empty when it is relative
// and no URL path is set.
std::string ResolveDownloadUrl(const std::string& urlPath, const std::string& name);

// The download folder's file name for a URL: its last path component without
// query or fragment, every byte other than letters, digits, ".", "-" and "_"
// replaced by "_", leading dots dropped, cut to 100 bytes. Empty when nothing
// usable is left, or when the component, as it stands or made safe, names a
// device ("CON", "con.txt", "NUL", "LPT1", "CONIN$"): the download is then
// refused.
std::string DownloadLeafName(const std::string& url);
// The name to try on the attempt'th collision: attempt 0 is `leaf` itself,
// then "stem-1.ext", "stem-2.ext", ...
std::string CollisionName(const std::string& leaf, unsigned attempt);

}  // namespace zxservice
