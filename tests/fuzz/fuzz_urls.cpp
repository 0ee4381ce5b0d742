// Random text through the URL handling of the HTTP client
// (tools/service/http/url_encode.h, idna.h): percent-encoding leaves only
// printable ASCII, changes nothing the second time and decodes as the text
// did; a host's ASCII form holds only what DNS carries, in labels of at most
// 63 bytes, stands as it is when given again, and comes back from its
// Unicode form; Punycode decodes what it encoded; a request URL is ASCII and
// the same when made again; a decoded file name is short, UTF-8, no device,
// and holds no separator or other character a name may not show.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "service/engine/download_naming.h"
#include "service/http/idna.h"
#include "service/http/url_encode.h"

namespace {

using namespace zxservice;

bool PrintableAscii(const std::string& s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  }
  return true;
}

void CheckHost(const std::string& host) {
  std::string ascii;
  IdnaError error = IdnaError::None;
  if (!HostToAscii(host, &ascii, &error)) {
    ZX_FUZZ_FAIL_IF(error == IdnaError::None);
    return;
  }
  ZX_FUZZ_FAIL_IF(error != IdnaError::None);
  std::string again;
  ZX_FUZZ_FAIL_IF(!HostToAscii(ascii, &again, &error) || again != ascii);
  if (ascii == host) return;  // ASCII stands as given
  std::string name = ascii;
  if (!name.empty() && name.back() == '.') name.pop_back();
  ZX_FUZZ_FAIL_IF(name.empty() || name.size() > 253);
  size_t label = 0;
  for (const char c : name) {
    const bool ldh = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    ZX_FUZZ_FAIL_IF(!ldh && c != '.');
    label = c == '.' ? 0 : label + 1;
    ZX_FUZZ_FAIL_IF(label > 63);
  }
  const std::string unicode = HostToUnicode(ascii);
  ZX_FUZZ_FAIL_IF(!HostToAscii(unicode, &again, &error) || again != ascii);
}

void CheckPunycode(const std::string& text) {
  std::u32string points;
  if (Utf8CodePoints(text, &points)) {
    ZX_FUZZ_FAIL_IF(Utf8Of(points) != text);
    std::string encoded;
    std::u32string decoded;
    if (PunycodeEncode(points, &encoded)) {
      ZX_FUZZ_FAIL_IF(!PunycodeDecode(encoded, &decoded));
      // A label of ASCII only decodes from "LABEL-" to itself.
      ZX_FUZZ_FAIL_IF(decoded != points);
    }
  }
  std::u32string decoded;
  if (PunycodeDecode(text, &decoded)) {
    for (const char32_t c : decoded) ZX_FUZZ_FAIL_IF(c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF));
  }
}

void CheckLeaf(const std::string& url) {
  const std::string leaf = DownloadLeafName(url);
  ZX_FUZZ_FAIL_IF(leaf.size() > 100);
  if (leaf.empty()) return;
  std::u32string points;
  ZX_FUZZ_FAIL_IF(!Utf8CodePoints(leaf, &points));
  ZX_FUZZ_FAIL_IF(leaf[0] == '.' || IsDeviceComponent(leaf));
  for (const char32_t c : points) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_' || c > 0xA0;
    ZX_FUZZ_FAIL_IF(!safe);
    ZX_FUZZ_FAIL_IF(c == 0x202E || c == 0x200B || c == 0xFEFF || (c >= 0xE000 && c <= 0xF8FF));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string encoded = PercentEncodeRequestBytes(text);
  ZX_FUZZ_FAIL_IF(!PrintableAscii(encoded));
  ZX_FUZZ_FAIL_IF(PercentEncodeRequestBytes(encoded) != encoded);
  ZX_FUZZ_FAIL_IF(PercentDecoded(encoded) != PercentDecoded(text));

  if (size <= 300) {
    CheckHost(text);
    CheckPunycode(text);
  }

  std::string request;
  IdnaError error = IdnaError::None;
  if (RequestUrl(text, &request, &error)) {
    ZX_FUZZ_FAIL_IF(error != IdnaError::None);
    ZX_FUZZ_FAIL_IF(!PrintableAscii(request));
    std::string again;
    ZX_FUZZ_FAIL_IF(!RequestUrl(request, &again, &error) || again != request);
  }
  const std::string url = "http://h/" + text;
  ZX_FUZZ_FAIL_IF(!RequestUrl(url, &request, &error) || !PrintableAscii(request));
  CheckLeaf(text);
  CheckLeaf(url);
  return 0;
}
