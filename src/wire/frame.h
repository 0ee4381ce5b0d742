// The frame and the body coding every exchange shares: the 8-byte header,
// 32-bit little-endian fields, the bounds-checked reading of a body and the
// request body's shape. Pure code, built and fuzzed natively too.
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

// Request bodies: fixed 32-bit fields, then the items back to back in header
// order, then 4 zero bytes. NewRequestBody below does all of it; these two
// are its halves.
//
// The size of a body with `fixedSize` bytes of fields and the items of
// `itemLengths`; false when it passes 32 bits.
bool RequestBodySize(uint32_t fixedSize, const uint32_t* itemLengths,
                     size_t itemCount, uint32_t* total);

// Fills a request body block of the size RequestBodySize gave: the fixed
// fields, the items back to back and the 4 trailing zero bytes. The fixed
// fields are given as values; the caller places each item's length and
// offset among them as its body layout says (an item's offset is the sum of
// the lengths of the items before it).
struct RequestItem {
  const void* bytes;  // may be null when length is 0
  uint32_t length;
};
void FillRequestBody(uint8_t* body, const uint32_t* fixedFields,
                     size_t fieldCount, const RequestItem* items,
                     size_t itemCount);

// RequestBodySize, a block from malloc() and FillRequestBody in one: the
// body with `fieldCount` fixed fields and the items, its size in
// *bodyLength. Null when the block cannot be had, a size past 32 bits
// included (it must not wrap into a small block).
uint8_t* NewRequestBody(const uint32_t* fixedFields, size_t fieldCount,
                        const RequestItem* items, size_t itemCount,
                        uint32_t* bodyLength);
