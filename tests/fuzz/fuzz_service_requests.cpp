// Random request bodies for every function of the reference service: its
// parsers must never read outside the body (ASan would stop the run), every
// item they hand back must lie inside it, and the names derived from the
// bytes must stay plain.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/request_parse.h"

namespace {

const uint8_t* g_begin;
const uint8_t* g_end;

void CheckInside(const zxservice::Bytes& item) {
  if (item.length == 0) return;
  if (item.data < g_begin || item.data > g_end ||
      item.length > static_cast<size_t>(g_end - item.data))
    abort();
  // Touch every byte: ASan checks the range for real.
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < item.length; ++i) sink = sink ^ item.data[i];
}

bool PlainLeaf(const std::string& leaf) {
  if (leaf.size() > 100 || (!leaf.empty() && leaf[0] == '.')) return false;
  for (const char c : leaf) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zxservice;
  // The body lives in a block of its own size so that ASan sees any overrun.
  auto* body = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size != 0) memcpy(body, data, size);
  g_begin = body;
  g_end = body + size;
  const uint32_t n = static_cast<uint32_t>(size);

  SetUrlPathRequest r1;
  if (ParseSetUrlPath(body, n, &r1)) CheckInside(r1.path);
  FileRequest r2;
  if (ParseFileRequest(body, n, &r2)) {
    CheckInside(r2.name);
    const std::string name = r2.name.str();
    if (ContentNameAllowed(name) &&
        (name.find("..\\") == 0 || name.find("../") == 0 || name[0] == '\\' || name[0] == '/' ||
         name.find(':') != std::string::npos)) {
      abort();
    }
  }
  ConnectIoRequest r6;
  if (ParseConnectIo(body, n, &r6)) {
    CheckInside(r6.data1);
    CheckInside(r6.data2);
    CheckInside(r6.text);
  }
  StartDownloadRequest r10;
  if (ParseStartDownload(body, n, &r10)) {
    CheckInside(r10.url);
    if (!PlainLeaf(DownloadLeafName(r10.url.str()))) abort();
  }
  WaitDownloadRequest r11;
  if (ParseWaitDownload(body, n, &r11)) CheckInside(r11.text);
  uint32_t number;
  ParseDownloadNumber(body, n, &number);
  free(body);
  return 0;
}
