// The public header and the library's own definitions describe the same host
// block: a build that lets them drift apart stops here.

#include "transport/host_block.h"
#include "zendarix.h"

static_assert(sizeof(ZendarixHostBlock) == sizeof(HostWebBlock), "host block size");
static_assert(ZENDARIX_HOST_BLOCK_SIZE == kHostBlockSize, "host block size");
static_assert(offsetof(ZendarixHostBlock, pipeId) == offsetof(HostWebBlock, pipeId), "pipeId");
static_assert(offsetof(ZendarixHostBlock, logRoot) == offsetof(HostWebBlock, logRoot), "logRoot");
static_assert(sizeof(ZendarixHostBlock::logRoot) == sizeof(HostWebBlock::logRoot), "logRoot size");
static_assert(offsetof(ZendarixHostBlock, pipeSuffix) == offsetof(HostWebBlock, pipeSuffix), "pipeSuffix");
static_assert(sizeof(ZendarixHostBlock::pipeSuffix) == sizeof(HostWebBlock::pipeSuffix), "pipeSuffix size");
static_assert(sizeof(ZENDARIX_HOST_BLOCK_VARIABLE) == sizeof(kHostBlockVariable) &&
                  __builtin_memcmp(ZENDARIX_HOST_BLOCK_VARIABLE, kHostBlockVariable,
                                   sizeof(kHostBlockVariable)) == 0,
              "environment variable name");
