// The host block's pure half. The block itself is the public header's
// ZendarixHostBlock (include/zendarix.h): ZENDARIX_HOST_BLOCK_SIZE bytes the
// host publishes in a file mapping, named by ZENDARIX_HOST_BLOCK_VARIABLE
// (the mapping handle as 8 hexadecimal digits). It names the service's pipe
// and the log root. Reading the mapping is the platform's part
// (transport/host_block_map.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zendarix.h"

// The 8 characters of the variable as a 32-bit value, most significant digit
// first. "0"-"9", "A"-"F", "a"-"f" are digits; any other character counts as
// the digit 0.
uint32_t ParseHandleDigits(const char digits[8]);

// The pipe name (ZENDARIX_PIPE_NAME_FORMAT) for this block, into a buffer of
// kPipeNameSize bytes. A suffix without terminator in its 64 bytes is cut
// at 63 characters. Returns false, leaving `name` empty, when the suffix is
// not a plain last component ("\" or "/" anywhere, or "." or ".."): such a
// name could leave the pipe namespace once the path is normalised.
constexpr size_t kPipeNameSize = 256;
bool FormatPipeName(const ZendarixHostBlock& block, char name[kPipeNameSize]);

// Length of the block's logRoot, or -1 when it has no terminator inside the
// block.
int LogRootLength(const ZendarixHostBlock& block);
