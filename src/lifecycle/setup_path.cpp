#include "lifecycle/setup_path.h"

#include <cstring>

namespace {

// True when the byte at `index` is the second byte of a double-byte
// character. Only a scan from the start can tell: a trail byte may have the
// value of a lead byte.
bool IsTrailByte(const char* text, size_t index, LeadByteTest isLeadByte) {
  size_t i = 0;
  while (i < index) {
    i += isLeadByte(static_cast<unsigned char>(text[i])) ? 2 : 1;
  }
  return i > index;
}

}  // namespace

size_t FinishSetupPath(char* buffer, size_t capacity, size_t stored,
                       LeadByteTest isLeadByte) {
  if (buffer == nullptr || capacity == 0 || stored == 0) return 0;
  if (stored > capacity) stored = capacity;
  const void* nul = memchr(buffer, '\0', stored);
  const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - buffer) : stored;
  if (length == 0) return 0;

  const bool endsInSeparator =
      buffer[length - 1] == '\\' && !IsTrailByte(buffer, length - 1, isLeadByte);
  const size_t finalLength = endsInSeparator ? length : length + 1;
  if (finalLength + 1 > capacity) return 0;
  if (!endsInSeparator) buffer[length] = '\\';
  buffer[finalLength] = '\0';
  return finalLength + 1;
}
