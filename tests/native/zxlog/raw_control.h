// What a terminal must never get from zxlog, told apart independently of
// the escaping code it checks: shared by the native tests and the fuzz
// target of zxlog's readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zxtest {

// The length of the well-formed UTF-8 character at `p` and its code point,
// or 0.
inline size_t Utf8At(const unsigned char* p, size_t n, uint32_t* cp) {
  const size_t length = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC0 ? 2 : 0;
  if (length == 0 || length > n || p[0] > 0xF4) return 0;
  uint32_t v = p[0] & (0x7Fu >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3Fu);
  }
  const uint32_t min = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return length;
}

// Where the first control byte a terminal would get from `text` stands
// (every byte but a line feed below 0x20, DEL, a C1 control in UTF-8, or a
// byte 0x80-0x9F that is part of no UTF-8 character); npos when none.
inline size_t RawControlAt(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t length = p[i] < 0x80 ? 1 : Utf8At(p + i, text.size() - i, &cp);
    if ((p[i] < 0x20 && p[i] != '\n') || p[i] == 0x7F || (length == 0 && p[i] <= 0x9F) ||
        (length > 1 && cp <= 0x9F)) {
      return i;
    }
    i += length == 0 ? 1 : length;
  }
  return std::string::npos;
}

}  // namespace zxtest
