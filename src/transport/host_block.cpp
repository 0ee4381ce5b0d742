/*
 * Turns the host's raw text and block fields into usable values: ReadHostBlock gets its mapping
 * handle here, and ConnectToService then has the copied block made into a pipe name.
 */
#include "transport/host_block.h"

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
    // Eight 4-bit digits fill the 32 bits exactly; a character that is not hex counts as 0, so
    // "000001x4" gives 0x104.
    value = value << 4 | digit;
  }
  return value;
}

int LogRootLength(const HostWebBlock& block) {
  // The string may run on into the fields after it, but not past the block.
  constexpr size_t room = kHostBlockSize - offsetof(HostWebBlock, logRoot);
  const void* nul = memchr(block.logRoot, '\0', room);
  // No terminator before the block's end; an empty string gives 0 instead.
  if (nul == nullptr) return -1;
  return static_cast<int>(static_cast<const char*>(nul) - block.logRoot);
}

bool FormatPipeName(const HostWebBlock& block, char name[kPipeNameSize]) {
  static const char kPrefix[] = "\\\\.\\pipe\\VELDA_FIFDL_PIPE_";
  static const char kHex[] = "0123456789ABCDEF";
  name[0] = '\0';

  char suffix[sizeof(block.pipeSuffix)];
  // The field's last byte is never copied, so an unterminated suffix is cut to 63 characters.
  memcpy(suffix, block.pipeSuffix, sizeof(suffix) - 1);
  suffix[sizeof(suffix) - 1] = '\0';
  if (strchr(suffix, '\\') != nullptr || strchr(suffix, '/') != nullptr ||
      strcmp(suffix, ".") == 0 || strcmp(suffix, "..") == 0) {
    return false;
  }

  char* at = name;
  memcpy(at, kPrefix, sizeof(kPrefix) - 1);
  at += sizeof(kPrefix) - 1;
  // Highest digit first, leading zeros kept: id 0x1A2B gives "00001A2B".
  for (int shift = 28; shift >= 0; shift -= 4) *at++ = kHex[(block.pipeId >> shift) & 0xF];
  *at++ = '_';
  strcpy(at, suffix);  // fits: 26 + 8 + 1 + 63 + 1 < kPipeNameSize
  return true;
}
