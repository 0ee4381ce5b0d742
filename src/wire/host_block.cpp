/*
 * Reads the host block's text with explicit bounds, since a terminator may be missing, and builds
 * the pipe name from its id and suffix.
 */
#include "wire/host_block.h"

#include <cstdio>
#include <cstring>

uint32_t ParseHandleDigits(const char digits[8]) {
  uint32_t value = 0;
  for (int i = 0; i < 8; ++i) {
    const char c = digits[i];
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    }
    // Eight digits of 4 bits fill the value exactly; "000001A4" gives 0x1A4, which is 420.
    value = value << 4 | digit;
  }
  return value;
}

int LogRootLength(const ZendarixHostBlock& block) {
  // The string may run on into the fields after it, but not past the block.
  constexpr size_t room = ZENDARIX_HOST_BLOCK_SIZE - offsetof(ZendarixHostBlock, logRoot);
  const void* nul = memchr(block.logRoot, '\0', room);
  if (nul == nullptr) return -1;
  return static_cast<int>(static_cast<const char*>(nul) - block.logRoot);
}

bool FormatPipeName(const ZendarixHostBlock& block, char name[kPipeNameSize]) {
  name[0] = '\0';

  char suffix[sizeof(block.pipeSuffix)];
  // Copying into a terminated buffer keeps the string calls below inside it.
  memcpy(suffix, block.pipeSuffix, sizeof(suffix) - 1);
  suffix[sizeof(suffix) - 1] = '\0';
  // Tests the cut copy, the same text that goes into the name; an empty suffix passes.
  if (strchr(suffix, '\\') != nullptr || strchr(suffix, '/') != nullptr ||
      strcmp(suffix, ".") == 0 || strcmp(suffix, "..") == 0) {
    return false;
  }
  // Fits: the 26 characters around the id, 8 digits and 63 of the suffix.
  snprintf(name, kPipeNameSize, ZENDARIX_PIPE_NAME_FORMAT, static_cast<unsigned>(block.pipeId),
           suffix);
  return true;
}
