/*
 * Judges a name by its text alone, without touching the disk: StaysInInstallDirectory walks it
 * once, cutting it at separators, and passes each component to IsDeviceName, the first objection
 * ending the walk.
 */
#include "api/local_name.h"

#include <cstring>

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool IsDeviceName(const char* begin, const char* end) {
  const void* dot = memchr(begin, '.', static_cast<size_t>(end - begin));
  const char* baseEnd = dot != nullptr ? static_cast<const char*>(dot) : end;
  while (baseEnd > begin && baseEnd[-1] == ' ') --baseEnd;
  const size_t length = static_cast<size_t>(baseEnd - begin);
  // This also bounds the copy into `base`: "Com1 .log" is cut at the dot to "Com1 ", then to
  // "Com1", length 4.
  if (length != 3 && length != 4) return false;
  char base[4];
  for (size_t i = 0; i < length; ++i) base[i] = Upper(begin[i]);
  if (length == 3) {
    static const char kNames[][3] = {{'C', 'O', 'N'}, {'N', 'U', 'L'}, {'A', 'U', 'X'},
                                     {'P', 'R', 'N'}};
    for (const auto& name : kNames) {
      if (memcmp(base, name, 3) == 0) return true;
    }
    return false;
  }
  return (memcmp(base, "COM", 3) == 0 || memcmp(base, "LPT", 3) == 0) && base[3] >= '1' &&
         base[3] <= '9';
}

bool StaysInInstallDirectory(const char* name) {
  if (IsSeparator(name[0])) return false;
  const char* component = name;
  for (const char* at = name;; ++at) {
    if (*at == ':') return false;
    // The NUL closes the last component too, so "a/.." is refused at its end; an empty component,
    // as in "a//b", passes both tests.
    if (*at == '\0' || IsSeparator(*at)) {
      if (at - component == 2 && component[0] == '.' && component[1] == '.') return false;
      if (IsDeviceName(component, at)) return false;
      if (*at == '\0') return true;
      component = at + 1;
    }
  }
}
