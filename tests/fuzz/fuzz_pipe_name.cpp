// Random host blocks: the pipe name must stay inside the 256-byte buffer,
// keep the pipe prefix, and, when accepted, end in a suffix that is one plain
// name component (no separator, not "." or ".."), so that it cannot leave
// the pipe namespace once the path is normalised.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/host_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HostWebBlock block;
  memset(&block, 0, sizeof(block));
  // The fuzzer's bytes go to pipeId and the suffix, the fields the name uses.
  if (size >= 4) memcpy(&block.pipeId, data, 4);
  const size_t rest = size > 4 ? size - 4 : 0;
  const size_t suffixBytes = rest < sizeof(block.pipeSuffix) ? rest : sizeof(block.pipeSuffix);
  if (suffixBytes > 0) memcpy(block.pipeSuffix, data + 4, suffixBytes);

  char name[kPipeNameSize + 1];
  name[kPipeNameSize] = 0x7F;  // must survive: nothing written past the buffer
  const bool accepted = FormatPipeName(block, name);
  if (name[kPipeNameSize] != 0x7F) abort();
  const size_t length = strnlen(name, kPipeNameSize);
  if (length == kPipeNameSize) abort();
  if (!accepted) {
    if (length != 0) abort();
    return 0;
  }
  static const char kPrefix[] = "\\\\.\\pipe\\VELDA_FIFDL_PIPE_";
  if (strncmp(name, kPrefix, sizeof(kPrefix) - 1) != 0) abort();
  const char* suffix = name + sizeof(kPrefix) - 1 + 9;  // 8 digits and "_"
  if (suffix[-1] != '_') abort();
  if (strchr(suffix, '\\') != nullptr || strchr(suffix, '/') != nullptr) abort();
  if (strcmp(suffix, ".") == 0 || strcmp(suffix, "..") == 0) abort();
  if (strlen(suffix) > sizeof(block.pipeSuffix) - 1) abort();
  return 0;
}
