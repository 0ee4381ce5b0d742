// The exported functions and what they share: the call frame every
// service-calling export follows (operation and reason numbers of their
// error lines: log/error_codes.h; the bodies they send and read, and the
// readers' rules: wire/layouts.h and wire/body.h).
#pragma once

#include <cstdint>

#include "log/error_codes.h"
#include "log/log_writer.h"
#include "transport/service_call.h"
#include "win32/guards.h"
#include "wire/body.h"
#include "wire/values.h"
#include "zendarix.h"

// The middle of the call frame: CallService with a body the export built
// and still owns. On a transport failure the export's own line (rtn, 000B)
// is written and false returned; `body` may be null for a header-only
// request.
bool ExchangeWithService(uint32_t rtn, int32_t function, const void* body,
                         uint32_t bodyLength, ServiceReply* reply);

// The call frame for the requests whose body is one 32-bit download number
// (functions 12 and 14): the body built (on failure (rtn, 0005)), then
// ExchangeWithService. False once the failure's line is written.
bool ExchangeDownloadNumber(uint32_t rtn, int32_t function, uint32_t number,
                            ServiceReply* reply);

// The reply's body decoded by `Body`'s layout; false, with the line
// (rtn, 000C), when it is too short for its fields or items.
template <typename Body>
bool DecodeReply(uint32_t rtn, const ServiceReply& reply, Body* out) {
  if (wire::ReadBody(reply.data, reply.length, out)) return true;
  LogError(rtn, kRsnShortReply);
  return false;
}
