// The library's twelve exports as a host that loads it at run time binds
// them: by name, each with the header's own PFN_ type, so a test calls them
// with exactly the types a host declares.
#pragma once

#include <windows.h>

#include "zendarix.h"

namespace rig {

class HostEnvironment;

// GetProcAddress of `name` in `module`, as a pointer of type Fn; null when
// it is not there. Also for the system functions a test replaces.
template <typename Fn>
Fn BindExport(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Every export once, in ordinal order: the member's name and the export's.
#define ZX_RIG_EXPORTS(X)                   \
  X(connect, Tx_OleURLConnect)              \
  X(final_, Tx_OleURLFinal)                 \
  X(cancel, Tx_OleURLCanselDownload)        \
  X(cancelAll, Tx_OleURLCanselDownloadAll)  \
  X(fileName, Tx_OleURLGetDownloadFileName) \
  X(start, Tx_OleURLStartDownload)          \
  X(setUrlPath, Tx_URLSetURLPath)           \
  X(getEtc, Tx_URLGetEtcFile)               \
  X(getData, Tx_URLGetDataFile)             \
  X(deleteImage, Tx_URLDeleteFileImage)     \
  X(connectIo, wti_connect_io)              \
  X(getRequest, wta_get_request)

struct Exports {
  Exports() = default;
  // Binds every export of `module` (of the environment's loaded library); a
  // member whose export is missing stays null.
  explicit Exports(HMODULE module);
  explicit Exports(const HostEnvironment& env);
  // True when all twelve were found.
  bool complete() const;

#define ZX_RIG_EXPORT_MEMBER(member, name) PFN_##name member = nullptr;
  ZX_RIG_EXPORTS(ZX_RIG_EXPORT_MEMBER)
#undef ZX_RIG_EXPORT_MEMBER
};

}  // namespace rig
