#include "zxlog/safe_text.h"

#include <cstdint>

namespace zxlog {
namespace {

// The length of the well-formed UTF-8 character at `p` (shortest form, no
// surrogate, at most U+10FFFF) and its code point; 0 when it is none.
size_t Utf8Character(const unsigned char* p, size_t n, uint32_t* codePoint) {
  const unsigned char c = p[0];
  size_t length;
  uint32_t cp;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, cp = c & 0x1Fu, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, cp = c & 0x0Fu, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, cp = c & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (n < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *codePoint = cp;
  return length;
}

enum class Form { Text, Json };

void AppendHex(std::string* out, const char* prefix, unsigned value, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  *out += prefix;
  *out += digits[(value >> 4) & 0xF];
  *out += digits[value & 0xF];
}

// The one rule, in the two notations.
std::string Escape(std::string_view bytes, Form form) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const bool text = form == Form::Text;
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x20 || c == 0x7F) {
      if (text && c == '\t') {
        out += "\\t";
      } else if (text && c == '\r') {
        out += "\\r";
      } else if (text && c == '\n') {
        out += "\\n";
      } else {
        AppendHex(&out, text ? "\\x" : "\\u00", c, text);
      }
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t length = Utf8Character(p + i, n - i, &cp);
    if (length == 0) {
      // A byte of no UTF-8 character: text in an 8-bit code page, where
      // 0x80-0x9F are the C1 controls.
      if (!text) {
        out += "\\ufffd";  // not reached after the dump's own replacement
      } else if (c <= 0x9F) {
        AppendHex(&out, "\\x", c, true);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    if (cp <= 0x9F) {
      AppendHex(&out, "\\u00", cp, text);
    } else {
      out.append(bytes.data() + i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace

std::string SafeText(std::string_view bytes) { return Escape(bytes, Form::Text); }

std::string SafeJson(const nlohmann::ordered_json& j) {
  // The dump escapes C0 controls itself and puts U+FFFD for bytes of no
  // UTF-8 character; DEL and C1 controls only ever stand inside strings,
  // where \u00hh is their JSON form.
  return Escape(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                Form::Json);
}

}  // namespace zxlog
