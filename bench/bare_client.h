// The baselines the library is measured against: pipe clients that do only
// what the protocol cannot avoid.
//
// Bare:  wait for the pipe, open it overlapped, the 8-byte header and the
//        body out in pieces of at most 2,048 bytes, the reply header and
//        body in the same pieces, close. One event for the whole exchange.
// Exact: bare plus what every library call must also do: read the host
//        block afresh (to form the pipe name) and one event per direction.
// OneRead: bare, but the reply body in one read: the pipe's own limit.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace bench {

enum class Client { Bare, Exact, OneRead };

// One exchange with the service at `pipeName` (Exact ignores it and forms the
// name from the host block). The reply body goes into a new malloc block in
// *reply (free it), its length in *replyLength. False on any failure.
bool Exchange(Client client, const std::string& pipeName, int32_t function, const void* body,
              uint32_t bodyLength, uint8_t** reply, uint32_t* replyLength);

// The pipe opened as the library opens it; INVALID_HANDLE_VALUE on failure.
HANDLE OpenPipe(const std::string& pipeName);
// The request written on an open pipe with its own event; false on failure.
bool WriteFrame(HANDLE pipe, HANDLE event, int32_t function, const void* body,
                uint32_t bodyLength);

}  // namespace bench
