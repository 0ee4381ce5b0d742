/*
 * Turns a UTF-8 host name into the ASCII labels DNS carries, and such labels back into Unicode for
 * display. HostToAscii hands an ASCII host back at once; otherwise it decodes the bytes, splits
 * them at the full stops and passes each label through lowering, checks and Punycode before
 * joining the results. The encoder and the decoder share Adapt and Threshold and must step through
 * them identically, or the one could not read the other's output. No state outlives a call, and
 * the functions that can fail write their result only on success, LabelToAscii's length check
 * excepted.
 */
#include "service/http/idna.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zxservice {
namespace {

// RFC 3492's parameters for IDNA.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 128;
// Deltas are held in 64 bits but bounded to 32, so a sum can be compared with the limit before it
// is narrowed for Adapt.
constexpr uint64_t kMaxInt = UINT32_MAX;
constexpr size_t kMaxLabel = 63, kMaxName = 253;

// The bias for the next number, from the size of the last delta. The first delta is damped by 700,
// later ones by 2; the loop then divides by 35 until at most 455 is left, adding 36 to the bias
// each time. A first delta of 745 with 6 points shrinks to 1, and 36 * 1 / 39 gives bias 0.
uint32_t Adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// The smallest digit that does not end the number at position k. With bias 72, positions 36 and 72
// give 1 and position 108 gives 26.
uint32_t Threshold(uint32_t k, uint32_t bias) {
  return k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
}

// Takes 0 to 35: 0 to 25 give "a" to "z", 26 to 35 give "0" to "9".
char Digit(uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// Either case of a letter has the same value; -1 marks a character that is no digit, "-" included.
int DigitValue(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return -1;
}

bool IsSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

char32_t Lower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// Capitals are left out, so a label must go through Lower before CheckLabel sees it.
bool IsLdh(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Both ends belong to the range.
struct Range {
  char32_t first, last;
};

bool InRanges(char32_t c, const Range* ranges, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (c >= ranges[i].first && c <= ranges[i].last) return true;
  }
  return false;
}

// Code points no host name may hold: controls, spaces, the invisible and
// direction marks (a name that reads other than it is), variation
// selectors, private use and noncharacters.
bool IsRefused(char32_t c) {
  static const Range kRefused[] = {
      {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x115F, 0x1160}, {0x1680, 0x1680},
      {0x180B, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F}, {0x3000, 0x3000},
      {0x3164, 0x3164}, {0xE000, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFF}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF}};
  // The mask catches the last two code points of every plane, such as U+1FFFE and U+1FFFF, which
  // the table need not list.
  return (c & 0xFFFE) == 0xFFFE || InRanges(c, kRefused, sizeof(kRefused) / sizeof(kRefused[0]));
}

// The common blocks of combining marks, which may not start a label.
bool IsCombining(char32_t c) {
  static const Range kMarks[] = {
      {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
      {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED},
      {0x0900, 0x0903}, {0x093A, 0x094F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF},
      {0x3099, 0x309A}, {0xFE20, 0xFE2F}};
  return InRanges(c, kMarks, sizeof(kMarks) / sizeof(kMarks[0]));
}

bool IsFullStop(char32_t c) {
  return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61;
}

// The checks of one label (lowered), of ASCII or not.
IdnaError CheckLabel(const std::u32string& label) {
  if (label.empty()) return IdnaError::EmptyLabel;
  for (const char32_t c : label) {
    // ASCII is held to a list of what is allowed, the rest to a list of what is refused.
    if (c < 0x80 ? !IsLdh(c) : IsRefused(c)) return IdnaError::BadCharacter;
  }
  // Reading label[0] relies on the empty label having been returned above.
  if (IsCombining(label[0])) return IdnaError::BadCharacter;
  if (label.front() == '-' || label.back() == '-') return IdnaError::Hyphen;
  if (label.size() >= 4 && label[2] == '-' && label[3] == '-' &&
      !(label[0] == 'x' && label[1] == 'n'))
    return IdnaError::Hyphen;
  return IdnaError::None;
}

// True for an empty label too, so LabelToAscii also refuses an "xn--" label that decodes to
// nothing.
bool IsAscii(const std::u32string& label) {
  for (const char32_t c : label) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Only for labels IsAscii has passed: the cast would cut a larger code point.
std::string Narrow(const std::u32string& ascii) {
  std::string out;
  for (const char32_t c : ascii) out += static_cast<char>(c);
  return out;
}

// One label in its ASCII form, or the reason it is refused.
IdnaError LabelToAscii(std::u32string label, std::string* out) {
  for (char32_t& c : label) c = Lower(c);
  const IdnaError checked = CheckLabel(label);
  if (checked != IdnaError::None) return checked;
  if (IsAscii(label)) {
    const std::string text = Narrow(label);
    if (text.compare(0, 4, "xn--") == 0) {
      // Given encoded: it must be the encoding of a label these rules take.
      std::u32string decoded;
      std::string again;
      // Encoding the decoded label again must give the same text, so a name is not taken under a
      // second spelling.
      if (!PunycodeDecode(text.substr(4), &decoded) || IsAscii(decoded) ||
          CheckLabel(decoded) != IdnaError::None || !PunycodeEncode(decoded, &again) ||
          again != text.substr(4))
        return IdnaError::BadPunycode;
    }
    *out = text;
  } else {
    std::string encoded;
    // Only an overflow fails here, and that takes thousands of code points, far more than fit in
    // 63 bytes.
    if (!PunycodeEncode(label, &encoded)) return IdnaError::LabelTooLong;
    *out = "xn--" + encoded;
  }
  // The limit counts the "xn--" as well, which leaves 59 bytes for the Punycode.
  return out->size() > kMaxLabel ? IdnaError::LabelTooLong : IdnaError::None;
}

}  // namespace

bool Utf8CodePoints(const std::string& text, std::u32string* out) {
  std::u32string points;
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    size_t more = 0;
    char32_t c = 0, least = 0;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      more = 1, c = b & 0x1F, least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2, c = b & 0x0F, least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3, c = b & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // i is below the size, so the subtraction cannot wrap, and the loop below stays inside the
    // text.
    if (text.size() - i - 1 < more) return false;
    for (size_t k = 1; k <= more; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = c << 6 | (next & 0x3F);
    }
    // The least value for the length exposes an overlong form: E0 82 A9 yields 0xA9, below 0x800.
    if (c < least || c > 0x10FFFF || IsSurrogate(c)) return false;
    points += c;
    i += 1 + more;
  }
  *out = points;
  return true;
}

// The length follows from the size of the code point, and each later byte carries six bits: U+20AC
// becomes E2 82 AC.
std::string Utf8Of(const std::u32string& points) {
  std::string out;
  for (const char32_t c : points) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Writes the ASCII characters first, then one number for each other code point, in rising order of
// value. Each number is the count of steps the decoder makes from one insertion to the next, a
// step being one position in the text or, at its end, the next n.
bool PunycodeEncode(const std::u32string& label, std::string* out) {
  std::string text;
  for (const char32_t c : label) {
    if (c < 0x80) text += static_cast<char>(c);
  }
  const uint64_t basic = text.size();
  uint64_t handled = basic;
  // No "-" is written without ASCII characters: U+00FC alone becomes "tda".
  if (basic > 0) text += '-';
  uint64_t n = kInitialN, delta = 0;
  uint32_t bias = kInitialBias;
  while (handled < label.size()) {
    // Starts above every char32_t. While code points are left, one of them is at least n, so m
    // always finds a value.
    uint64_t m = kMaxInt + 1;
    for (const char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    // Tested by division before the product is formed, so that delta stays within 32 bits.
    if (m - n > (kMaxInt - delta) / (handled + 1)) return false;
    delta += (m - n) * (handled + 1);
    n = m;
    for (const char32_t c : label) {
      if (c < n && ++delta > kMaxInt) return false;
      if (c != n) continue;
      uint64_t q = delta;
      // For "b", U+00FC, "cher" delta is (252 - 128) * 6 + 1 = 745. Position 36 writes 1 + 744 %
      // 35 = 10, "k", and leaves 21; position 72 writes "v" and leaves 0, which ends the number as
      // "a": "bcher-kva".
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = Threshold(k, bias);
        if (q < t) break;
        text += Digit(static_cast<uint32_t>(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      text += Digit(static_cast<uint32_t>(q));
      bias = Adapt(static_cast<uint32_t>(delta), static_cast<uint32_t>(handled + 1), handled == basic);
      delta = 0;
      ++handled;
    }
    // One step more for the slot behind the last character, which the decoder passes before it
    // wraps to the next n.
    ++delta;
    ++n;
  }
  *out = text;
  return true;
}

bool PunycodeDecode(const std::string& encoded, std::u32string* out) {
  std::u32string points;
  // The last "-" ends the ASCII part, which may hold hyphens itself. A "-" at the very start is
  // not taken as the separator and then fails as a digit.
  const size_t dash = encoded.rfind('-');
  size_t in = 0;
  if (dash != std::string::npos && dash > 0) {
    for (size_t i = 0; i < dash; ++i) {
      const unsigned char c = static_cast<unsigned char>(encoded[i]);
      if (c >= 0x80) return false;
      points += c;
    }
    in = dash + 1;
  }
  uint64_t n = kInitialN, i = 0;
  uint32_t bias = kInitialBias;
  while (in < encoded.size()) {
    const uint64_t old = i;
    uint64_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= encoded.size()) return false;
      const int d = DigitValue(encoded[in++]);
      if (d < 0) return false;
      const uint64_t digit = static_cast<uint64_t>(d);
      // Both this test and the one on w divide first, so neither i nor w passes 32 bits.
      if (digit > (kMaxInt - i) / w) return false;
      i += digit * w;
      const uint32_t t = Threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return false;
      w *= kBase - t;
    }
    const uint64_t count = points.size() + 1;
    // i is at least 1 after an insertion, so old is 0 for the first number only, matching the
    // encoder's first flag.
    bias = Adapt(static_cast<uint32_t>(i - old), static_cast<uint32_t>(count), old == 0);
    if (i / count > kMaxInt - n) return false;
    // The quotient moves n on and the remainder is the place to insert: "kva" gives 745, and with
    // 6 places 745 / 6 = 124 makes n 252, while 745 % 6 = 1 puts it behind the "b".
    n += i / count;
    i %= count;
    if (n < 0x80 || n > 0x10FFFF || IsSurrogate(static_cast<char32_t>(n))) return false;
    points.insert(points.begin() + static_cast<ptrdiff_t>(i), static_cast<char32_t>(n));
    // The next number counts from behind the inserted code point.
    ++i;
  }
  *out = points;
  return true;
}

bool HostToAscii(const std::string& host, std::string* ascii, IdnaError* error) {
  auto fail = [&](IdnaError e) {
    *error = e;
    return false;
  };
  *error = IdnaError::None;
  bool plain = true;
  for (const char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) plain = false;
  }
  // An empty host goes this way too. LabelToAscii therefore sees ASCII labels only in a host with
  // some byte outside ASCII.
  if (plain) {
    *ascii = host;
    return true;
  }
  std::u32string points;
  if (!Utf8CodePoints(host, &points)) return fail(IdnaError::NotUtf8);
  // One empty label to begin with, so that back() is valid before any full stop.
  std::vector<std::u32string> labels(1);
  for (const char32_t c : points) {
    if (IsFullStop(c)) {
      labels.emplace_back();
    } else {
      labels.back() += c;
    }
  }
  // One final dot (the root) stays.
  const bool rooted = labels.size() > 1 && labels.back().empty();
  // The empty label behind a final dot would fail as EmptyLabel. A host of one full stop alone
  // still does, by the label left over.
  if (rooted) labels.pop_back();
  std::string name;
  for (const std::u32string& label : labels) {
    std::string part;
    const IdnaError e = LabelToAscii(label, &part);
    if (e != IdnaError::None) return fail(e);
    // An accepted label is never empty, so name is empty only before the first one.
    if (!name.empty()) name += '.';
    name += part;
  }
  if (name.size() > kMaxName) return fail(IdnaError::NameTooLong);
  *ascii = rooted ? name + "." : name;
  return true;
}

std::string HostToUnicode(const std::string& ascii) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t dot = ascii.find('.', at);
    const std::string label = ascii.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    std::u32string decoded;
    // The length test keeps a bare "xn--" as it is: its empty rest would decode to nothing and the
    // label would vanish.
    const bool encoded = label.size() > 4 && (label[0] == 'x' || label[0] == 'X') &&
                         (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-';
    // A failed decode falls back to the label as given, so this function has no error to report.
    out += encoded && PunycodeDecode(label.substr(4), &decoded) ? Utf8Of(decoded) : label;
    if (dot == std::string::npos) return out;
    out += '.';
    at = dot + 1;
  }
}

const char* IdnaErrorText(IdnaError error) {
  switch (error) {
    case IdnaError::None:
      return "no error";
    case IdnaError::EmptyLabel:
      return "the host has an empty label";
    case IdnaError::LabelTooLong:
      return "a label of the host is longer than 63 bytes in its ASCII form";
    case IdnaError::NameTooLong:
      return "the host is longer than 253 bytes in its ASCII form";
    case IdnaError::Hyphen:
      return "a label of the host starts or ends with \"-\", or has \"--\" third and fourth";
    case IdnaError::BadCharacter:
      return "the host holds a character no host name may hold";
    case IdnaError::BadPunycode:
      return "an \"xn--\" label of the host is not the Punycode of a name";
    case IdnaError::NotUtf8:
      return "the host is not UTF-8";
  }
  // Reached only by a value outside the enumeration.
  return "unknown";
}

}  // namespace zxservice
