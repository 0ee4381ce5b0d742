// The library's check of whom it talks to: after the pipe is open, who
// serves it, and a server that runs as another ordinary user is refused.
#pragma once

#include <windows.h>

#include <cstdint>

// Who serves the open `pipe`, traced (key "pipeserver") whatever it finds.
// 0 when the exchange goes on: the server runs as the host's own user,
// SYSTEM, LOCAL SERVICE, NETWORK SERVICE or a service's own SID, or who it
// is cannot be told (a call failed; the trace says which), and the
// last-error value is then as it was. kRsnUntrustedServer when the server
// runs as another user, with the last-error value ERROR_ACCESS_DENIED.
//
// The verdict for a server process is kept, the process known by its id
// and creation time, so that the next exchange with the same process asks
// only for those two.
uint32_t CheckPipeServer(HANDLE pipe);

// Forgets the verdicts kept and the host's own user; at unload.
void ReleaseServerVerdicts();
