// The names of a download: the URL a name of function 10 stands for, the
// file name a URL gives in the download folder, the names tried when that
// one is taken, and the path components that would open a device. Pure
// code: no platform calls, unit-tested and fuzzed natively.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zxservice {

// The longest URL a download may have (after resolving a name against the
// URL path); the pipe side takes no longer URL, URL path or name either.
constexpr uint32_t kMaxUrlLength = 8192;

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

// The file name a URL gives, in UTF-8: its last path component (after "/"
// or "\") without query or fragment, percent-decoded. ASCII letters,
// digits, ".", "-" and "_" stay and every other ASCII byte becomes "_" (as
// names were made before they were decoded); a character outside ASCII
// stays, except controls, spaces, invisible and direction marks (which make
// a name read other than it is), private use and noncharacters, which
// become "_", as does each byte that is not UTF-8. Leading dots are
// dropped and the name is cut to 100 bytes at a character's end. Empty
// when nothing is left or the name, as decoded or made safe, names a
// device ("CON", "con.txt", "NUL", "LPT1", "CONIN$"): the download is then
// refused.
std::string DownloadLeafName(const std::string& url);
// A name in UTF-8 as the download folder writes it (the service: the
// platform's ANSI code page, a character it lacks as "_"); none: as it is.
using LocalName = std::function<std::string(const std::string& utf8Name)>;
// The download folder's file name for a URL: DownloadLeafName made local,
// and empty when that leaves nothing usable.
std::string DownloadFileName(const std::string& url, const LocalName& local);

// The name to try on the attempt'th collision: attempt 0 is `leaf` itself,
// then "stem-1.ext", "stem-2.ext", ...
std::string CollisionName(const std::string& leaf, unsigned attempt);

}  // namespace zxservice
