/*
 * Sizes a request body, allocates it and writes it front to back through one advancing pointer.
 * The writing step checks no bounds, so the size must first be computed from the same fields and
 * items.
 */
#include "wire/raw_body.h"

#include <cstdlib>
#include <cstring>

#include "wire/frame.h"

bool RequestBodySize(uint32_t fixedSize, const uint32_t* itemLengths,
                     size_t itemCount, uint32_t* total) {
  // Summed in 64 bits so that the check below sees an overflow: 8 bytes of fields and items of 3
  // and 5 give 8 + 4 + 3 + 5 = 20.
  uint64_t sum = static_cast<uint64_t>(fixedSize) + 4;
  for (size_t i = 0; i < itemCount; ++i) sum += itemLengths[i];
  if (sum > UINT32_MAX) return false;
  *total = static_cast<uint32_t>(sum);
  return true;
}

void FillRequestBody(uint8_t* body, const uint32_t* fixedFields,
                     size_t fieldCount, const RequestItem* items,
                     size_t itemCount) {
  uint8_t* at = body;
  for (size_t i = 0; i < fieldCount; ++i, at += 4) PutU32(at, fixedFields[i]);
  for (size_t i = 0; i < itemCount; ++i) {
    // memcpy may not get a null pointer even for zero bytes.
    if (items[i].length != 0) memcpy(at, items[i].bytes, items[i].length);
    at += items[i].length;
  }
  memset(at, 0, 4);
}

uint8_t* NewRequestBody(const uint32_t* fixedFields, size_t fieldCount,
                        const RequestItem* items, size_t itemCount,
                        uint32_t* bodyLength) {
  uint32_t lengths[4];
  // A fifth item would overrun the array.
  if (itemCount > sizeof(lengths) / sizeof(lengths[0])) return nullptr;
  for (size_t i = 0; i < itemCount; ++i) lengths[i] = items[i].length;
  uint32_t total = 0;
  if (!RequestBodySize(static_cast<uint32_t>(fieldCount * 4), lengths, itemCount, &total)) {
    return nullptr;
  }
  // The caller releases this with free().
  auto* body = static_cast<uint8_t*>(malloc(total));
  if (body == nullptr) return nullptr;
  FillRequestBody(body, fixedFields, fieldCount, items, itemCount);
  *bodyLength = total;
  return body;
}
