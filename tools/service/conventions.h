// The reference service's conventions that are not part of the protocol:
// the pipe id and suffix hosts use when given none, and the names of the
// stop event and running mutex of a service. Pure header: no platform calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zxservice {

// Default pipe id and suffix, which hosts use when they are given none.
constexpr uint32_t kDefaultPipeId = 0x0000D3E0;
constexpr char kDefaultSuffix[] = "zendarix";

// The named event that `zx_service.exe stop` sets to stop the service of a
// pipe id and suffix, and the named mutex that service holds while it runs
// (it lets go when it has stopped).
inline void StopEventName(uint32_t pipeId, const char* suffix, char* out, size_t size) {
  snprintf(out, size, "zx_service_stop_%08X_%s", static_cast<unsigned>(pipeId), suffix);
}
inline void RunningMutexName(uint32_t pipeId, const char* suffix, char* out, size_t size) {
  snprintf(out, size, "zx_service_running_%08X_%s", static_cast<unsigned>(pipeId), suffix);
}

}  // namespace zxservice
