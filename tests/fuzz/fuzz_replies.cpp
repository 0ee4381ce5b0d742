// Random reply bodies fed to the decoder of every function: none may read
// outside the body (ASan would stop the run), and every item a decoder
// returns must lie wholly inside the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api/reply_layouts.h"

namespace {

const uint8_t* g_body;
uint32_t g_length;

void CheckItem(const ReplyItem& item) {
  if (item.length == 0) return;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(g_body);
  const uintptr_t at = reinterpret_cast<uintptr_t>(item.bytes);
  if (at < begin || at - begin > g_length || item.length > g_length - (at - begin)) abort();
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < item.length; ++i) sink = sink ^ item.bytes[i];
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  // The body lives in a block of its own, so that ASan sees any overrun;
  // an empty body is a null pointer, as an empty reply may be.
  auto* body = size == 0 ? nullptr : static_cast<uint8_t*>(malloc(size));
  if (size != 0) memcpy(body, data, size);
  g_body = body;
  g_length = static_cast<uint32_t>(size);

  uint32_t result;
  DecodeResultReply(body, g_length, &result);
  ImageReply image;
  if (DecodeImageReply(body, g_length, &image)) CheckItem(image.image);
  ConnectIoReply io;
  if (DecodeConnectIoReply(body, g_length, &io)) {
    CheckItem(io.data1);
    CheckItem(io.data2);
  }
  StartDownloadReply start;
  if (DecodeStartDownloadReply(body, g_length, &start)) CheckItem(start.text);
  WaitDownloadReply wait;
  DecodeWaitDownloadReply(body, g_length, &wait);
  FileNameReply name;
  if (DecodeFileNameReply(body, g_length, &name)) CheckItem(name.name);

  free(body);
  return 0;
}
