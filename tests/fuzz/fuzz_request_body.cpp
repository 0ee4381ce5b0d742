// Request bodies from lengths and bytes the host hands over (a raw
// exchange's two buffers may claim up to 4 GiB each). The size must agree
// with a 64-bit sum and refuse what passes 32 bits; a body built must hold
// exactly the fixed fields in little-endian order, the items back to back
// and 4 zero bytes, in a block of exactly the length reported (ASan stops a
// byte written past it). Frame headers read back what was written.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "wire/frame.h"
#include "wire/raw_body.h"

namespace {

template <typename T>
bool Take(const uint8_t*& data, size_t& size, T* value) {
  if (size < sizeof(T)) return false;
  memcpy(value, data, sizeof(T));
  data += sizeof(T);
  size -= sizeof(T);
  return true;
}

void CheckSize(const uint8_t* data, size_t size) {
  uint32_t fixedSize = 0;
  uint32_t lengths[4] = {};
  uint8_t count = 0;
  if (!Take(data, size, &fixedSize) || !Take(data, size, &count)) return;
  count %= 5;
  for (uint8_t i = 0; i < count; ++i) Take(data, size, &lengths[i]);
  uint64_t sum = uint64_t{fixedSize} + 4;
  for (uint8_t i = 0; i < count; ++i) sum += lengths[i];
  uint32_t total = 0xA5A5A5A5;
  const bool ok = RequestBodySize(fixedSize, lengths, count, &total);
  ZX_FUZZ_FAIL_IF(ok != (sum <= UINT32_MAX));
  ZX_FUZZ_FAIL_IF(ok && total != sum);
  ZX_FUZZ_FAIL_IF(!ok && total != 0xA5A5A5A5);  // nothing stored on refusal
}

void CheckBody(const uint8_t* data, size_t size) {
  uint8_t shape = 0;
  if (!Take(data, size, &shape)) return;
  const size_t fieldCount = shape & 7;
  const size_t itemCount = (shape >> 3) % 6;  // 5 is one more than a body has
  uint32_t fields[7] = {};
  for (size_t i = 0; i < fieldCount; ++i) Take(data, size, &fields[i]);
  std::vector<std::vector<uint8_t>> bytes(itemCount);
  RequestItem items[5] = {};
  for (size_t i = 0; i < itemCount; ++i) {
    uint8_t length = 0;
    Take(data, size, &length);
    const size_t n = length < size ? length : size;
    bytes[i].assign(data, data + n);
    data += n;
    size -= n;
    items[i] = RequestItem{bytes[i].empty() ? nullptr : bytes[i].data(),
                           static_cast<uint32_t>(bytes[i].size())};
  }

  uint32_t length = 0xA5A5A5A5;
  uint8_t* body = NewRequestBody(fields, fieldCount, items, itemCount, &length);
  if (itemCount > 4) {
    ZX_FUZZ_FAIL_IF(body != nullptr);
    return;
  }
  ZX_FUZZ_FAIL_IF(body == nullptr);
  std::vector<uint8_t> expected;
  for (size_t i = 0; i < fieldCount; ++i) {
    for (int shift = 0; shift < 32; shift += 8) expected.push_back(uint8_t(fields[i] >> shift));
  }
  for (size_t i = 0; i < itemCount; ++i) expected.insert(expected.end(), bytes[i].begin(), bytes[i].end());
  expected.insert(expected.end(), 4, 0);
  ZX_FUZZ_FAIL_IF(length != expected.size());
  ZX_FUZZ_FAIL_IF(memcmp(body, expected.data(), expected.size()) != 0);
  free(body);
}

void CheckHeader(const uint8_t* data, size_t size) {
  FrameHeader header{};
  if (!Take(data, size, &header.function) || !Take(data, size, &header.length)) return;
  uint8_t encoded[kFrameHeaderSize];
  EncodeFrameHeader(header, encoded);
  const FrameHeader decoded = DecodeFrameHeader(encoded);
  ZX_FUZZ_FAIL_IF(decoded.function != header.function || decoded.length != header.length);
  ZX_FUZZ_FAIL_IF(GetU32(encoded + 4) != header.length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckSize(data, size);
  CheckBody(data, size);
  CheckHeader(data, size);
  return 0;
}
