// The install directory as the registry hands it over: any bytes, any stored
// count, any buffer size, and a code page whose lead bytes the input
// chooses. A result must be a terminated string inside the buffer that
// starts with the stored text, ends in a "\" that is a character of its own,
// and stays as it is when finished again; a refusal leaves the buffer as it
// was. ASan stops any byte touched past the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "lifecycle/setup_path.h"

namespace {

uint8_t g_leadBytes[32];  // one bit per byte value

bool IsLead(unsigned char byte) { return (g_leadBytes[byte >> 3] >> (byte & 7)) & 1; }

// Walks the first `end` bytes of `text` character by character from its
// start. Returns the start of the last character, and in *finished whether
// the last character ends at `end` (false: a lead byte without its second).
size_t LastCharacter(const char* text, size_t end, bool* finished) {
  size_t start = 0;
  size_t last = 0;
  while (start < end) {
    last = start;
    start += IsLead(static_cast<unsigned char>(text[start])) ? 2 : 1;
  }
  *finished = start == end;
  return last;
}

bool EndsInSeparatorCharacter(const char* text, size_t end) {
  bool finished = false;
  const size_t last = LastCharacter(text, end, &finished);
  return end > 0 && finished && last == end - 1 && text[last] == '\\';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 36) return 0;
  memcpy(g_leadBytes, data, sizeof(g_leadBytes));
  // As in every double-byte code page, lead bytes lie above 0x80.
  memset(g_leadBytes, 0, 16);
  uint16_t capacityBits, storedBits;
  memcpy(&capacityBits, data + 32, 2);
  memcpy(&storedBits, data + 34, 2);
  data += 36;
  size -= 36;
  // Small buffers reach the "does not fit" edge; the real size is kept too.
  const size_t capacity = (capacityBits & 1) ? kSetupPathSize : 1 + capacityBits % 64;
  const size_t stored = storedBits % (capacity + 8);  // past the buffer too: cut to it

  char* buffer = static_cast<char*>(malloc(capacity));
  memset(buffer, '#', capacity);
  memcpy(buffer, data, size < capacity ? size : capacity);
  char* before = static_cast<char*>(malloc(capacity));
  memcpy(before, buffer, capacity);

  const size_t result = FinishSetupPath(buffer, capacity, stored, &IsLead);
  const size_t seen = stored < capacity ? stored : capacity;
  const void* nul = memchr(before, '\0', seen);
  const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - before) : seen;

  bool finished = true;
  LastCharacter(before, length, &finished);
  const bool endsInSeparator = EndsInSeparatorCharacter(before, length);
  const size_t needed = (endsInSeparator ? length : length + 1) + 1;
  const bool refused = length == 0 || needed > capacity;
  ZX_FUZZ_FAIL_IF((result == 0) != refused);

  if (result == 0) {
    ZX_FUZZ_FAIL_IF(memcmp(buffer, before, capacity) != 0);
  } else {
    ZX_FUZZ_FAIL_IF(result != needed || buffer[result - 1] != '\0' || strlen(buffer) != result - 1);
    ZX_FUZZ_FAIL_IF(memcmp(buffer, before, length) != 0);
    ZX_FUZZ_FAIL_IF(result < capacity &&
                    memcmp(buffer + result, before + result, capacity - result) != 0);
    // The stored text ends in a whole character: the "\" that ends the
    // result is one of its own. (Text cut inside a double-byte character
    // takes the appended byte as that character's second byte.)
    if (finished) {
      ZX_FUZZ_FAIL_IF(!EndsInSeparatorCharacter(buffer, result - 1));
      // Finishing a finished path changes nothing.
      ZX_FUZZ_FAIL_IF(FinishSetupPath(buffer, capacity, result, &IsLead) != result);
      ZX_FUZZ_FAIL_IF(strlen(buffer) != result - 1);
    }
  }
  free(before);
  free(buffer);
  return 0;
}
