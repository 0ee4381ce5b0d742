// International host names to the ASCII form DNS and the Host header carry
// (IDNA): each label of other characters becomes "xn--" and its Punycode
// (RFC 3492), with the usual checks of a label. Pure code, unit-tested and
// fuzzed natively. The platform's part comes first (url_encode_win32.cpp):
// the name in Unicode's composed form (NFC) and in lower case; the Unicode
// tables of the full mapping are not carried here.
#pragma once

#include <string>

namespace zxservice {

// The code points of UTF-8 `text`; false for bytes that are not UTF-8
// (overlong forms, surrogates, code points past U+10FFFF, a cut sequence).
bool Utf8CodePoints(const std::string& text, std::u32string* out);
// The UTF-8 of code points (each at most U+10FFFF, no surrogates).
std::string Utf8Of(const std::u32string& points);

// Punycode of a label's code points (without "xn--"); false on overflow.
bool PunycodeEncode(const std::u32string& label, std::string* out);
// The code points of a label's Punycode (without "xn--"); false when it is
// not Punycode (a character outside its alphabet, an overflow, a code point
// past U+10FFFF or a surrogate).
bool PunycodeDecode(const std::string& encoded, std::u32string* out);

enum class IdnaError {
  None,
  EmptyLabel,     // "a..b", or a dot first
  LabelTooLong,   // more than 63 bytes, encoded
  NameTooLong,    // more than 253 bytes, encoded, a final dot not counted
  Hyphen,         // a label that starts or ends with "-", or has "--" third and fourth and is no "xn--" label
  BadCharacter,   // an ASCII character other than letters, digits, "-" and "_"; a control, space,
                  // invisible or direction mark, private or unassigned code point; a combining mark first
  BadPunycode,    // an "xn--" label that is not Punycode of a name these rules accept
  NotUtf8,
};

// The ASCII form of `host`, UTF-8 in NFC and lower case (as the platform
// maps it; ASCII letters are lowered here): a host of ASCII only is given
// back as it stands; otherwise each label is lowered, and one with
// characters outside ASCII becomes "xn--" and its Punycode. The full stops
// U+3002, U+FF0E and U+FF61 separate labels as "." does; one final dot
// stays. An IP address or a bracketed IPv6 address is ASCII and stands.
// False, with the reason in *error, for a name these rules refuse.
bool HostToAscii(const std::string& host, std::string* ascii, IdnaError* error);

// The Unicode form of an ASCII host for display: every "xn--" label
// decoded (one that does not decode stays as it is).
std::string HostToUnicode(const std::string& ascii);

// The words of the console line for an error ("a label is longer than 63 bytes").
const char* IdnaErrorText(IdnaError error);

}  // namespace zxservice
