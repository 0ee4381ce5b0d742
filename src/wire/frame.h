// The frame and the body coding every exchange shares: the 8-byte header,
// 32-bit little-endian fields and the bounds-checked reading of a body.
// Bodies are written by the protocol's table (wire/body.h); raw_body.h
// writes them by hand. Pure code, built and fuzzed natively too.
//
// Conventions: every fixed field is a 32-bit little-endian integer; strings
// travel without terminator, their length carried as a field; variable items
// are addressed by length and offset, offsets counted from the end of the
// fixed header of the body. Which field is which, per function:
// wire/layouts.h.
#pragma once

#include <cstddef>
#include <cstdint>

// Bodies move in pieces of at most this many bytes, one I/O each.
constexpr uint32_t kPipeChunkSize = 2048;

// Every frame, both directions: header, then `length` body bytes.
struct FrameHeader {
  int32_t function;  // request: function number; reply: not interpreted
  uint32_t length;   // body length in bytes
};
constexpr size_t kFrameHeaderSize = 8;

void PutU32(uint8_t* at, uint32_t value);
uint32_t GetU32(const uint8_t* at);

void EncodeFrameHeader(const FrameHeader& header, uint8_t out[kFrameHeaderSize]);
FrameHeader DecodeFrameHeader(const uint8_t in[kFrameHeaderSize]);

// Size of the next chunk when `remaining` bytes of a body are still to move.
inline uint32_t NextChunkSize(uint32_t remaining) {
  return remaining < kPipeChunkSize ? remaining : kPipeChunkSize;
}

// The one way to read a body (a reply, or a request on the service's side).
// A body has a fixed header of `fixedSize` bytes (32-bit fields); variable
// items sit at fixedSize + their offset. Every read is bounds-checked: a
// field or item that does not lie wholly inside the body makes the read
// fail, and the caller treats the body as too short.
struct ReplyReader {
  const uint8_t* data;
  uint32_t length;
  uint32_t fixedSize;
};

// The 32-bit field at byte `offset` of the reply. False if it does not fit.
bool ReadReplyField(const ReplyReader& reply, uint32_t offset, uint32_t* value);

// The `itemLength` bytes at fixedSize + `itemOffset`. False if they reach past
// the end of the reply (including any arithmetic overflow). A zero-length
// item inside or right at the end of the reply is valid; *bytes is then not
// to be dereferenced.
bool ReadReplyItem(const ReplyReader& reply, uint32_t itemOffset,
                   uint32_t itemLength, const uint8_t** bytes);

