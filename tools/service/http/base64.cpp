/*
 * Packs bytes into Base64 text and unpacks them again, three bytes to four characters, through one
 * 24-bit value per group.
 */
#include "service/http/base64.h"

#include <cstdint>

namespace zxservice {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encoded(const std::string& bytes) {
  // One byte 0x4D makes v = 0x4D0000, whose first two 6-bit values are 19 and 16, giving "TQ==".
  // Empty input gives empty text.
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    uint32_t v = 0;
    // The cast to unsigned char matters: a negative char would sign-extend and overwrite the bits
    // already in v.
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

bool Base64Decoded(const std::string& text, std::string* bytes) {
  bytes->clear();
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // "xx==" and "xxx=" only in the last group.
    const size_t padding = last && text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padding places count as zero bits; an "=" anywhere else gets -1 and fails. After false,
      // *bytes may still hold the groups before the bad one.
      const int value = k < 4 - padding ? Base64Value(text[i + k]) : 0;
      if (value < 0) return false;
      v = v << 6 | static_cast<uint32_t>(value);
    }
    for (size_t k = 0; k < 3 - padding; ++k) bytes->push_back(static_cast<char>((v >> (16 - 8 * k)) & 0xff));
  }
  return true;
}

}  // namespace zxservice
