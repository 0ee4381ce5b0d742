// Asking a service's status channel (status_channel.h), for `zx_service.exe
// status` and zxhost's progress lines: one connection, one question, the
// answer read back (StatusFromJson). The pipe is opened for identification
// only, as the library opens the service's: the service learns who asks,
// never acts as them.
#pragma once

#include <cstdint>
#include <string>

#include "service/status_report.h"

namespace zxservice {

enum class StatusAsked {
  kAnswered,
  kNoService,  // nothing serves the channel (ERROR_FILE_NOT_FOUND), or it is busy past the wait
  kFailed,     // the exchange failed, or the answer is no status: *problem says how
};

// Asks the channel `pipe`, waiting at most `waitMs` for a free instance.
StatusAsked AskStatus(const std::string& pipe, uint32_t waitMs, StatusSnapshot* snapshot,
                      std::string* problem);

}  // namespace zxservice
