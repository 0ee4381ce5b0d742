// The host context block: 4,436 bytes that the host publishes in a file
// mapping and names through the environment variable "VELDAWEB_SHARE" (the
// mapping handle as 8 hexadecimal digits). It names the service's pipe and
// the log root. The pure helpers here are built natively too.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kHostBlockSize = 4436;
constexpr char kHostBlockVariable[] = "VELDAWEB_SHARE";

// Little-endian layout; only pipeId, logRoot and pipeSuffix are interpreted.
struct HostWebBlock {
  uint8_t reserved0[4];
  uint32_t pipeId;           // offset 4
  uint8_t reserved1[8];
  char logRoot[4356];        // offset 16, NUL-terminated
  char pipeSuffix[64];       // offset 4372, the block's last 64 bytes
};
static_assert(sizeof(HostWebBlock) == kHostBlockSize, "host block size");
static_assert(offsetof(HostWebBlock, pipeId) == 4, "pipeId offset");
static_assert(offsetof(HostWebBlock, logRoot) == 16, "logRoot offset");
static_assert(offsetof(HostWebBlock, pipeSuffix) == 4372, "pipeSuffix offset");

// The 8 characters of the variable as a 32-bit value, most significant digit
// first. "0"-"9", "A"-"F", "a"-"f" are digits; any other character counts as
// the digit 0.
uint32_t ParseHandleDigits(const char digits[8]);

// The pipe name "\\.\pipe\VELDA_FIFDL_PIPE_%08X_%s" for this block, into a
// buffer of kPipeNameSize bytes. A suffix without terminator in its 64 bytes
// is cut at 63 characters. Returns false, leaving `name` empty, when the
// suffix is not a plain last component ("\" or "/" anywhere, or "." or ".."):
// such a name could leave the pipe namespace once the path is normalised.
constexpr size_t kPipeNameSize = 256;
bool FormatPipeName(const HostWebBlock& block, char name[kPipeNameSize]);

// Length of the block's logRoot, or -1 when it has no terminator inside the
// block.
int LogRootLength(const HostWebBlock& block);

// Platform: copies `size` bytes of the mapping that `variableName` names into
// `destination`. 0 on success, -1 when the variable is not exactly 8
// characters or the mapping cannot be viewed (nothing copied). The mapping
// handle stays open: it belongs to the host.
int ReadHostBlock(const char* variableName, void* destination, uint32_t size);
