/*
 * Codes 32-bit fields one byte at a time, lowest first, so neither the machine's byte order nor
 * the buffer's alignment matters.
 */
#include "wire/frame.h"

void PutU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t GetU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

void EncodeFrameHeader(const FrameHeader& header, uint8_t out[kFrameHeaderSize]) {
  PutU32(out, static_cast<uint32_t>(header.function));
  PutU32(out + 4, header.length);
}

FrameHeader DecodeFrameHeader(const uint8_t in[kFrameHeaderSize]) {
  return FrameHeader{static_cast<int32_t>(GetU32(in)), GetU32(in + 4)};
}

bool ReadReplyField(const ReplyReader& reply, uint32_t offset, uint32_t* value) {
  // The test for fewer than 4 bytes comes first because length - 4 would wrap; a 12-byte reply
  // accepts offsets up to 8.
  if (reply.data == nullptr || reply.length < 4 || offset > reply.length - 4) return false;
  *value = GetU32(reply.data + offset);
  return true;
}

bool ReadReplyItem(const ReplyReader& reply, uint32_t itemOffset,
                   uint32_t itemLength, const uint8_t** bytes) {
  if (reply.fixedSize > reply.length) return false;
  const uint32_t room = reply.length - reply.fixedSize;
  // Subtracts rather than adds, so nothing overflows: with a room of 10 and offset 4, up to 6
  // bytes pass.
  if (itemOffset > room || itemLength > room - itemOffset) return false;
  *bytes = reply.data == nullptr ? nullptr : reply.data + reply.fixedSize + itemOffset;
  return true;
}
