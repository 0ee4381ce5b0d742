// Names the host asks for, as any bytes. Whatever the check accepts must
// stay below the install directory once appended to it: it does not start
// with a separator, holds no ":", and has no ".." component between "\" or
// "/" separators. Putting a plain folder in front of an accepted name keeps
// it accepted. The check reads no byte past the terminator (each name lives
// in a block of its own).
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
    char* nested = Copy("data\\", data, size);
    ZX_FUZZ_FAIL_IF(!StaysInInstallDirectory(nested));
    free(nested);
  }
  free(name);
  return 0;
}
