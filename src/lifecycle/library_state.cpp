#include "lifecycle/library_state.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "lifecycle/install_dir.h"
#include "log/log_format.h"
#include "log/log_writer.h"
#include "transport/host_block_map.h"
#include "transport/server_check.h"
#include "wire/host_block.h"

void LibraryAttach() {
  DWORD size = sizeof(g_setupPath.path);
  g_setupPath.present = ReadSetupPath(g_setupPath.path, &size) == 1;
  if (!g_setupPath.present) g_setupPath.path[0] = '\0';

  ZendarixHostBlock block;
  const bool haveBlock = ReadHostBlock(ZENDARIX_HOST_BLOCK_VARIABLE, &block, sizeof(block)) == 0;

  // malloc and placement new, never the run-time's operator new: that one
  // links the C++ exception machinery, whose pool and lock are set up at
  // load and never given back at unload, so every load and unload would
  // leak them.
  void* storage = malloc(sizeof(ClientLogger));
  if (storage == nullptr) return;
  g_logger = new (storage) ClientLogger();
  if (!haveBlock) return;

  const int rootLength = LogRootLength(block);
  if (rootLength < 0 || static_cast<size_t>(rootLength) + kLogRootReserve > kLogDirectorySize) {
    return;
  }
  char directory[kLogDirectorySize];
  memcpy(directory, block.logRoot, static_cast<size_t>(rootLength));
  memcpy(directory + rootLength, kLibraryLogFolder, sizeof(kLibraryLogFolder));
  g_logger->Configure(directory, kLibraryLogPrefix, kErrorLogLimit, kTraceLogLimit,
                      kErrorLogReserve, kTraceLogReserve);
}

void LibraryDetach(bool processEnding) {
  ReleaseServerVerdicts();
  if (g_logger == nullptr) return;
  g_logger->TraceAtDetach(kHeadTraceEnd, processEnding);
  g_logger->~ClientLogger();
  free(g_logger);
  g_logger = nullptr;
}
