// Names the host asks for, as any bytes. Whatever the check accepts must
// stay below the install directory once appended to it and name a file: it
// does not start with a separator, holds no ":", has no ".." component
// between "\" or "/" separators, and no component that names a device (CON,
// NUL, AUX, PRN, COM1-9, LPT1-9 in any case, before the first dot, trailing
// spaces removed). Putting a plain folder in front of an accepted name keeps
// it accepted. The check reads no byte past the terminator (each name lives
// in a block of its own).
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "fuzz_check.h"
#include "api/local_name.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool HasParentComponent(const char* name) {
  const char* component = name;
  for (const char* at = name;; ++at) {
    if (*at == '\0' || IsSeparator(*at)) {
      if (at - component == 2 && component[0] == '.' && component[1] == '.') return true;
      if (*at == '\0') return false;
      component = at + 1;
    }
  }
}

bool HasDeviceComponent(const char* name) {
  static const std::set<std::string> kDevices = {
      "CON",  "NUL",  "AUX",  "PRN",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  const std::string text = name;
  for (size_t start = 0;;) {
    const size_t end = std::min(text.find_first_of("\\/", start), text.size());
    size_t baseEnd = static_cast<size_t>(
        std::find(text.begin() + start, text.begin() + end, '.') - text.begin());
    while (baseEnd > start && text[baseEnd - 1] == ' ') --baseEnd;
    std::string base;  // only short ones are looked up: no device name is longer
    if (baseEnd - start <= 4) base = text.substr(start, baseEnd - start);
    for (char& c : base) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (kDevices.count(base) != 0) return true;
    if (end == text.size()) return false;
    start = end + 1;
  }
}

char* Copy(const char* prefix, const uint8_t* data, size_t size) {
  const size_t prefixLength = strlen(prefix);
  char* name = static_cast<char*>(malloc(prefixLength + size + 1));
  memcpy(name, prefix, prefixLength);
  memcpy(name + prefixLength, data, size);
  name[prefixLength + size] = '\0';
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The name ends at the input's first zero byte, as a C string would.
  const void* nul = memchr(data, 0, size);
  if (nul != nullptr) size = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);

  char* name = Copy("", data, size);
  if (StaysInInstallDirectory(name)) {
    ZX_FUZZ_FAIL_IF(IsSeparator(name[0]));
    ZX_FUZZ_FAIL_IF(strchr(name, ':') != nullptr);
    ZX_FUZZ_FAIL_IF(HasParentComponent(name));
    ZX_FUZZ_FAIL_IF(HasDeviceComponent(name));
    char* nested = Copy("data\\", data, size);
    ZX_FUZZ_FAIL_IF(!StaysInInstallDirectory(nested));
    free(nested);
  }
  free(name);
  return 0;
}
