// The value of a hexadecimal digit, either case: for chunk sizes, IPv6
// addresses and percent-encoded names. Pure header.
#pragma once

namespace zxservice {

// 0 to 15, or -1 for a character that is no hexadecimal digit.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zxservice
