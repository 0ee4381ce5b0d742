// The platform half of the host block (its pure half: wire/host_block.h).
#pragma once

#include <cstdint>

// Copies `size` bytes of the mapping that `variableName` names into
// `destination`. 0 on success, -1 when the variable is not exactly 8
// characters or the mapping cannot be viewed (nothing copied). The mapping
// handle stays open: it belongs to the host.
int ReadHostBlock(const char* variableName, void* destination, uint32_t size);
