/*
 * Converts between a body's bytes and BodyValues by walking the rows of a layout. Reading takes
 * the fixed fields first, because the items are located through them. Writing derives lengths and
 * offsets from the items, and NewBody sizes, allocates and fills in that order.
 */
#include "wire/body.h"

#include <cstdlib>
#include <cstring>

#include "wire/frame.h"

namespace wire {

bool ReadValues(const BodyLayout& layout, const uint8_t* body, uint32_t length, BodyValues* out) {
  *out = BodyValues{};
  const ReplyReader reader{body, length, layout.fixedSize()};
  for (uint8_t i = 0; i < layout.fieldCount; ++i) {
    if (!ReadReplyField(reader, FieldAt(i), &out->fields[i])) return false;
    // A FileNameReply whose `found` is 0 can therefore be 4 bytes long: its name fields at bytes 4
    // and 8 are not asked for.
    if (i == layout.guard && out->fields[i] == 0) return true;
  }
  for (uint8_t i = 0; i < layout.itemCount; ++i) {
    const ItemSpec& row = layout.items[i];
    const uint32_t itemLength = out->fields[row.lengthField];
    // Skipping the bounds check lets an ImageReply with length 0 and offset 999 through; the item
    // stays null from the reset above.
    if (itemLength == 0 && row.rule == ItemRule::kEmptyAnywhere) continue;
    const uint8_t* bytes = nullptr;
    if (!ReadReplyItem(reader, out->fields[row.offsetField], itemLength, &bytes)) return false;
    out->items[i] = Item{bytes, itemLength};
  }
  return true;
}

namespace {

// The fields as they are written: lengths and offsets from the items.
void WrittenFields(const BodyLayout& layout, const BodyValues& values, uint32_t* fields) {
  for (uint8_t i = 0; i < layout.fieldCount; ++i) {
    fields[i] = layout.fields[i].kind == FieldKind::kValue ? values.fields[i] : 0;
  }
  // Items of 5, 0 and 3 bytes get the offsets 0, 5 and 5.
  uint32_t at = 0;
  for (uint8_t i = 0; i < layout.itemCount; ++i) {
    fields[layout.items[i].lengthField] = values.items[i].length;
    fields[layout.items[i].offsetField] = at;
    at += values.items[i].length;  // a sum past 32 bits is refused by BodySize
  }
}

}  // namespace

bool BodySize(const BodyLayout& layout, const BodyValues& values, uint32_t* size) {
  // Summed in 64 bits, so three 32-bit lengths cannot wrap before the comparison.
  uint64_t sum = layout.fixedSize() + (layout.trailer ? 4u : 0u);
  for (uint8_t i = 0; i < layout.itemCount; ++i) sum += values.items[i].length;
  if (sum > UINT32_MAX) return false;
  *size = static_cast<uint32_t>(sum);
  return true;
}

void FillBody(const BodyLayout& layout, const BodyValues& values, uint8_t* out) {
  uint32_t fields[kMaxFields];
  WrittenFields(layout, values, fields);
  uint8_t* at = out;
  for (uint8_t i = 0; i < layout.fieldCount; ++i, at += 4) PutU32(at, fields[i]);
  for (uint8_t i = 0; i < layout.itemCount; ++i) {
    const Item& item = values.items[i];
    // An empty item may carry a null pointer, which memcpy must not be given.
    if (item.length != 0) memcpy(at, item.bytes, item.length);
    at += item.length;
  }
  if (layout.trailer) memset(at, 0, 4);
}

uint8_t* NewBody(const BodyLayout& layout, const BodyValues& values, uint32_t* length) {
  uint32_t size = 0;
  if (!BodySize(layout, values, &size) || size == 0) return nullptr;
  auto* body = static_cast<uint8_t*>(malloc(size));
  if (body == nullptr) return nullptr;
  FillBody(layout, values, body);
  *length = size;
  return body;
}

}  // namespace wire
