#include "api/local_name.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

bool StaysInInstallDirectory(const char* name) {
  if (IsSeparator(name[0])) return false;
  const char* component = name;
  for (const char* at = name;; ++at) {
    if (*at == ':') return false;
    if (*at == '\0' || IsSeparator(*at)) {
      if (at - component == 2 && component[0] == '.' && component[1] == '.') return false;
      if (*at == '\0') return true;
      component = at + 1;
    }
  }
}
