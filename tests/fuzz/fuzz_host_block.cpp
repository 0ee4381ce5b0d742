// The two host-block readers fed from outside: the 8 digits of the
// environment variable and the log root. The digits must read as the
// hexadecimal number strtoul sees once every non-digit is taken as "0", read
// no byte past the eighth, and give back the same value when printed and
// read again; the log root's length is that of the string, or -1 exactly
// when the block holds no terminator after offset 16.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "wire/host_block.h"

namespace {

void CheckDigits(const uint8_t* data) {
  // Eight bytes in a block of their own: ASan stops a read of a ninth.
  char* digits = static_cast<char*>(malloc(8));
  memcpy(digits, data, 8);
  const uint32_t value = ParseHandleDigits(digits);

  char cleaned[9];
  for (int i = 0; i < 8; ++i) {
    const char c = digits[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    cleaned[i] = hex ? c : '0';
  }
  cleaned[8] = '\0';
  ZX_FUZZ_FAIL_IF(value != static_cast<uint32_t>(strtoul(cleaned, nullptr, 16)));

  char printed[9];
  snprintf(printed, sizeof(printed), "%08x", value);
  ZX_FUZZ_FAIL_IF(ParseHandleDigits(printed) != value);
  snprintf(printed, sizeof(printed), "%08X", value);
  ZX_FUZZ_FAIL_IF(ParseHandleDigits(printed) != value);
  free(digits);
}

void CheckLogRoot(const uint8_t* data, size_t size) {
  // The log root and whatever follows it up to the block's end come from the
  // input; the rest is filled with non-zero bytes, so an input without a
  // zero byte leaves the string unterminated.
  auto* block = static_cast<ZendarixHostBlock*>(malloc(sizeof(ZendarixHostBlock)));
  memset(block, 'x', sizeof(ZendarixHostBlock));
  char* root = block->logRoot;
  const size_t room = ZENDARIX_HOST_BLOCK_SIZE - offsetof(ZendarixHostBlock, logRoot);
  const size_t copied = size < room ? size : room;
  memcpy(root, data, copied);

  const int length = LogRootLength(*block);
  const void* nul = memchr(root, '\0', room);
  if (nul == nullptr) {
    ZX_FUZZ_FAIL_IF(length != -1);
  } else {
    ZX_FUZZ_FAIL_IF(length < 0 || static_cast<size_t>(length) != strlen(root));
  }
  free(block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  CheckDigits(data);
  CheckLogRoot(data + 8, size - 8);
  return 0;
}
