// Random host blocks: the pipe name must stay inside the 256-byte buffer,
// keep the pipe prefix, and, when accepted, end in a suffix that is one plain
// name component (no separator, not "." or ".."), so that it cannot leave
// the pipe namespace once the path is normalised.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "wire/host_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZendarixHostBlock block;
  memset(&block, 0, sizeof(block));
  // The fuzzer's bytes go to pipeId and the suffix, the fields the name uses.
  if (size >= 4) memcpy(&block.pipeId, data, 4);
  const size_t rest = size > 4 ? size - 4 : 0;
  const size_t suffixBytes = rest < sizeof(block.pipeSuffix) ? rest : sizeof(block.pipeSuffix);
  if (suffixBytes > 0) memcpy(block.pipeSuffix, data + 4, suffixBytes);

  char name[kPipeNameSize + 1];
  name[kPipeNameSize] = 0x7F;  // must survive: nothing written past the buffer
  const bool accepted = FormatPipeName(block, name);
  ZX_FUZZ_FAIL_IF(name[kPipeNameSize] != 0x7F);
  const size_t length = strnlen(name, kPipeNameSize);
  ZX_FUZZ_FAIL_IF(length == kPipeNameSize);
  if (!accepted) {
    ZX_FUZZ_FAIL_IF(length != 0);
    return 0;
  }
  static const char kPrefix[] = "\\\\.\\pipe\\VELDA_FIFDL_PIPE_";
  ZX_FUZZ_FAIL_IF(strncmp(name, kPrefix, sizeof(kPrefix) - 1) != 0);
  const char* suffix = name + sizeof(kPrefix) - 1 + 9;  // 8 digits and "_"
  ZX_FUZZ_FAIL_IF(suffix[-1] != '_');
  ZX_FUZZ_FAIL_IF(strchr(suffix, '\\') != nullptr || strchr(suffix, '/') != nullptr);
  ZX_FUZZ_FAIL_IF(strcmp(suffix, ".") == 0 || strcmp(suffix, "..") == 0);
  ZX_FUZZ_FAIL_IF(strlen(suffix) > sizeof(block.pipeSuffix) - 1);
  return 0;
}
