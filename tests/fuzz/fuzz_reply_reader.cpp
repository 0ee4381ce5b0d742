// Random replies and random field/item requests: the reader must never touch
// a byte outside the reply (ASan would stop the run), and must agree with a
// plain 64-bit bounds computation.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "wire/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  uint32_t fixedSize, offset, length;
  memcpy(&fixedSize, data, 4);
  memcpy(&offset, data + 4, 4);
  memcpy(&length, data + 8, 4);
  fixedSize %= 64;
  // The reply lives in its own block so that ASan sees any overrun.
  const size_t replyLength = size - 12;
  auto* reply = static_cast<uint8_t*>(malloc(replyLength ? replyLength : 1));
  memcpy(reply, data + 12, replyLength);
  const ReplyReader reader{reply, static_cast<uint32_t>(replyLength), fixedSize};

  uint32_t value;
  const bool fieldOk = ReadReplyField(reader, offset % 128, &value);
  ZX_FUZZ_FAIL_IF(fieldOk != (uint64_t{offset % 128} + 4 <= replyLength));

  const uint8_t* bytes = nullptr;
  const bool itemOk = ReadReplyItem(reader, offset, length, &bytes);
  const bool expected = uint64_t{fixedSize} + offset + length <= replyLength;
  ZX_FUZZ_FAIL_IF(itemOk != expected);
  if (itemOk) {
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < length; ++i) sink = sink ^ bytes[i];
    (void)sink;
  }
  free(reply);
  return 0;
}
