// Request bodies written by hand, field by field, for tests, fuzzers and
// bare clients that send what the library would, or what it never would
// (offsets as given, not computed). The library itself writes its bodies
// by the protocol's table (wire/body.h). In an object of its own, so that
// nothing of it is linked into the DLL.
#pragma once

#include <cstddef>
#include <cstdint>

// A request body: fixed 32-bit fields, then the items back to back in header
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
