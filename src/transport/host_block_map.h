// The platform half of the host block (its pure half: wire/host_block.h).
#pragma once

#include <windows.h>

#include <cstdint>

// Copies `size` bytes of the mapping that `variableName` names into
// `destination`. 0 on success, -1 when the variable is not exactly 8
// characters or the mapping cannot be viewed (nothing copied). The mapping
// handle stays open: it belongs to the host.
int ReadHostBlock(const char* variableName, void* destination, uint32_t size);

// A view of the first `size` bytes of the block's mapping: with all access,
// or, when the handle grants reading only, for reading (a launcher may hand
// its child a block the child cannot change). Null, with the last-error
// value of the failed map, when neither can be had; the caller unmaps it.
const void* MapHostBlockView(HANDLE mapping, uint32_t size);
