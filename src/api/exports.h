// The exported functions and what they share: operation and reason numbers
// of their error lines, and the call frame every service-calling export
// follows.
#pragma once

#include <cstdint>

#include "api/reply_layouts.h"
#include "guards.h"
#include "log/log_writer.h"
#include "transport/service_call.h"
#include "zendarix.h"

// Operation numbers (rtn of the error line). For the first ten exports the
// number equals the export's ordinal.
enum : uint32_t {
  kRtnConnect = 1,
  kRtnFinal = 2,
  kRtnCancelDownload = 3,
  kRtnCancelAll = 4,
  kRtnGetDownloadFileName = 5,
  kRtnStartDownload = 6,
  kRtnSetUrlPath = 7,
  kRtnGetEtcFile = 8,
  kRtnGetDataFile = 9,
  kRtnDeleteFileImage = 10,
  kRtnDownloadWorker = 13,
  kRtnConnectIo = 14,
};

// Reason numbers (rsn) written by the exports.
enum : uint32_t {
  kRsnNullArgument = 1,
  kRsnNoMemory = 5,
  kRsnTooLong = 6,
  kRsnBufferTooSmall = 7,
  kRsnServiceFailed = TRANSPORT_FAILED,  // shown as 000B
  kRsnShortReply = 0x000C,               // reply too short for its fields or items
  kRsnThreadStart = 0x1000,
};

// The middle of the call frame: CallService with a body the export built
// and still owns. On a transport failure the export's own line (rtn, 000B)
// is written and false returned; `body` may be null for a header-only
// request.
bool ExchangeWithService(uint32_t rtn, int32_t function, const void* body,
                         uint32_t bodyLength, ServiceReply* reply);

// The call frame for the requests whose body is one 32-bit download number
// (functions 12 and 14): the 4-byte body built (on failure (rtn, 0005)),
// then ExchangeWithService. False once the failure's line is written.
bool ExchangeDownloadNumber(uint32_t rtn, int32_t function, uint32_t number,
                            ServiceReply* reply);
