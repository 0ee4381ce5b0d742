// The platform's part of URLs as people write them (Win32): a host
// program's bytes read in its ANSI code page, the Unicode tables that map a
// host name before IDNA (NFC, lower case), and a decoded file name in a
// code page; the rest is pure (url_encode.h, idna.h).
#pragma once

#include <windows.h>

#include <string>

#include "service/http/url_encode.h"

namespace zxservice {

// `text` of code page `codePage` (CP_ACP: the host's ANSI code page) as
// UTF-8. False when the platform cannot convert it.
bool Utf8FromCodePage(const std::string& text, UINT codePage, std::string* utf8);

// A host name (UTF-8) in Unicode's composed form (NFC) and in lower case,
// as IDNA maps it before its ASCII form; unchanged when the platform
// cannot map it.
std::string MapHostForIdna(const std::string& utf8Host);

// A URL as a host program gives it (the bytes of `codePage`) as the request
// sends it (PrepareRequestUrl, with MapHostForIdna). False, with the reason
// in *why, for a URL that can never be fetched.
bool RequestUrlFromCodePage(const std::string& url, UINT codePage, std::string* out, std::string* why);

// A decoded file name (UTF-8, DownloadLeafName) in code page `codePage`, each
// character that code page lacks as "_": the name as an ANSI file call
// writes it and a host program reads it (function 14).
std::string LeafNameInCodePage(const std::string& utf8Name, UINT codePage);

}  // namespace zxservice
