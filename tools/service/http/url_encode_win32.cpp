/*
 * Converts text between code pages and UTF-8 by way of UTF-16, the form the Win32 conversion calls
 * work on. A host program's URL goes through RequestUrlFromCodePage: first to UTF-8, then to
 * PrepareRequestUrl, which gets MapHostForIdna as its host mapper. LeafNameInCodePage goes the
 * other way, from UTF-8 to a code page. No state is kept between calls.
 */
#include "service/http/url_encode_win32.h"

#include <vector>

namespace zxservice {
namespace {

// Converts in two calls, one to count the UTF-16 units and one to fill them. *ok tells a failed
// conversion from empty text, as both return an empty string. Only UTF-8 is checked strictly: a
// malformed sequence fails instead of turning into replacement characters.
std::wstring WideOf(const std::string& text, UINT codePage, bool* ok) {
  *ok = true;
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(codePage, codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) {
    *ok = false;
    return std::wstring();
  }
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
  return wide;
}

std::string Utf8Of(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &utf8[0], n, nullptr, nullptr);
  return utf8;
}

}  // namespace

bool Utf8FromCodePage(const std::string& text, UINT codePage, std::string* utf8) {
  bool ok = false;
  const std::wstring wide = WideOf(text, codePage, &ok);
  if (!ok) return false;
  *utf8 = Utf8Of(wide);
  return true;
}

std::string MapHostForIdna(const std::string& utf8Host) {
  bool ok = false;
  const std::wstring wide = WideOf(utf8Host, CP_UTF8, &ok);
  if (!ok || wide.empty()) return utf8Host;
  const int length = static_cast<int>(wide.size());
  // The first call only estimates the length, the second returns the real one; without the resize
  // below, leftover nulls could stay in the host. For example, e followed by U+0301 becomes the
  // single U+00E9.
  int n = NormalizeString(NormalizationC, wide.data(), length, nullptr, 0);
  if (n <= 0) return utf8Host;
  std::wstring composed(static_cast<size_t>(n), L'\0');
  n = NormalizeString(NormalizationC, wide.data(), length, &composed[0], n);
  if (n <= 0) return utf8Host;
  composed.resize(static_cast<size_t>(n));
  const int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, composed.data(), n, nullptr, 0,
                              nullptr, nullptr, 0);
  if (m <= 0) return utf8Host;
  std::wstring lower(static_cast<size_t>(m), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, composed.data(), n, &lower[0], m, nullptr, nullptr, 0);
  return Utf8Of(lower);
}

bool RequestUrlFromCodePage(const std::string& url, UINT codePage, std::string* out, std::string* why) {
  std::string utf8;
  if (!Utf8FromCodePage(url, codePage, &utf8)) {
    *why = "the URL is not text of the code page " + std::to_string(codePage);
    return false;
  }
  HttpUrl u;
  return PrepareRequestUrl(utf8, MapHostForIdna, out, &u, why);
}

std::string LeafNameInCodePage(const std::string& utf8Name, UINT codePage) {
  bool ok = false;
  const std::wstring wide = WideOf(utf8Name, CP_UTF8, &ok);
  std::string out;
  if (!ok) return out;
  for (size_t i = 0; i < wide.size();) {
    // One character: a surrogate pair counts as one.
    const size_t length = (wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size()) ? 2 : 1;
    char bytes[8];
    BOOL defaulted = FALSE;
    // For UTF-8 the platform refuses this flag and the used-default pointer, so both are left out.
    // Elsewhere the flag keeps a merely similar character from being put in silently, so that a
    // missing one shows in defaulted.
    const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const int n = WideCharToMultiByte(codePage, flags, wide.data() + i, static_cast<int>(length), bytes,
                                      sizeof(bytes), nullptr, codePage == CP_UTF8 ? nullptr : &defaulted);
    if (n <= 0 || defaulted) {
      out += '_';
    } else {
      out.append(bytes, static_cast<size_t>(n));
    }
    i += length;
  }
  return out;
}

}  // namespace zxservice
