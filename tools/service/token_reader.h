// Where the service's pipe reads its clients' tokens (their user,
// integrity level and AppContainer): the system, through the pipe server
// (system_tokens.cpp), in zx_service.exe. A test build links a reader of
// its own instead, as Wine runs every process as one user at one integrity
// level (tests/win32/e2e/injected_tokens.cpp).
#pragma once

#include "pipe_server/pipe_server.h"

namespace zxservice {

// Null: the pipe server's own reader (zxpipe::ReadClientToken).
zxpipe::TokenReader ServiceTokenReader();

}  // namespace zxservice
