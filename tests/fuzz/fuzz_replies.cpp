// Random bodies read by every layout of the table, replies and requests: no
// read may reach outside the body (ASan would stop the run), and every item
// read must lie wholly inside the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "wire/body.h"

namespace {

const uint8_t* g_body;
uint32_t g_length;

void CheckItem(const wire::Item& item) {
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

  for (const wire::FunctionLayout& f : wire::kFunctionLayouts) {
    for (const wire::BodyLayout* layout : {f.request, f.reply}) {
      wire::BodyValues values;
      if (!wire::ReadValues(*layout, body, g_length, &values)) continue;
      for (uint8_t i = 0; i < layout->itemCount; ++i) CheckItem(values.items[i]);
    }
  }

  free(body);
  return 0;
}
