// The reference service's include of the host block and its old names for
// it, until it includes wire/host_block.h and transport/host_block_map.h and
// uses the public header's names; nothing but the service (and its tests)
// includes this file. The block's only definition is ZendarixHostBlock
// (include/zendarix.h).
#pragma once

#include "transport/host_block_map.h"
#include "wire/host_block.h"

using HostWebBlock = ZendarixHostBlock;
constexpr char kHostBlockVariable[] = ZENDARIX_HOST_BLOCK_VARIABLE;
