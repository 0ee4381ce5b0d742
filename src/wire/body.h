// Reading and writing bodies by the table (wire/layouts.h): one reader and
// one writer for every layout, bounds-checked with the frame's ReplyReader.
// Pure code.
#pragma once

#include <cstdint>

#include "wire/layouts.h"

namespace wire {

// Reads a body by its layout: every fixed field, then every item (each must
// lie wholly inside the body, but an empty kEmptyAnywhere item is empty
// whatever its offset). When the guard field is 0, nothing after it is read
// and the rest stays 0 and empty. False when the body is too short for what
// it must hold; the values are then partly filled. An item read always lies
// inside the body.
bool ReadValues(const BodyLayout& layout, const uint8_t* body, uint32_t length, BodyValues* out);

// Writing: the value fields as given, each item's length and offset from
// the items themselves (back to back in the order of the layout, the first
// at offset 0), unread fields 0, then the items and, when the layout has
// one, the trailer of 4 zero bytes. The size that takes; false when it
// passes 32 bits.
bool BodySize(const BodyLayout& layout, const BodyValues& values, uint32_t* size);
// Writes a body of the size BodySize gave into `out`.
void FillBody(const BodyLayout& layout, const BodyValues& values, uint8_t* out);
// BodySize, a block from malloc() and FillBody in one, the size in
// *length. Null when the block cannot be had, a size past 32 bits included
// (it must not wrap into a small block), and for a layout of no bytes (a
// request without a body sends none).
uint8_t* NewBody(const BodyLayout& layout, const BodyValues& values, uint32_t* length);

// The same for a body type of the table.
template <typename Body>
bool ReadBody(const uint8_t* body, uint32_t length, Body* out) {
  BodyValues values;  // ReadValues sets all of it
  if (!ReadValues(Body::layout, body, length, &values)) return false;
  out->From(values);
  return true;
}
template <typename Body>
bool BodySize(const Body& body, uint32_t* size) {
  BodyValues values{};
  body.To(&values);
  return BodySize(Body::layout, values, size);
}
template <typename Body>
void FillBody(const Body& body, uint8_t* out) {
  BodyValues values{};
  body.To(&values);
  FillBody(Body::layout, values, out);
}
template <typename Body>
uint8_t* NewBody(const Body& body, uint32_t* length) {
  BodyValues values{};
  body.To(&values);
  return NewBody(Body::layout, values, length);
}

}  // namespace wire
