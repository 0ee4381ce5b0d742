/*
 * Runs the service exchange the exports share, so that a false return means the failure is already
 * logged under the caller's `rtn` and the export only has to return its own error value.
 */
#include <type_traits>

#include "api/exports.h"

bool ExchangeWithService(uint32_t rtn, int32_t function, const void* body,
                         uint32_t bodyLength, ServiceReply* reply) {
  const uint32_t status = CallService(function, body, bodyLength, reply);
  if (status != 0) {
    // Only the low 16 bits of the status reach the line: a status of 0x0001000B would be logged as
    // 000B.
    LogError(rtn, status & 0xFFFF);
    return false;
  }
  return true;
}

static_assert(std::is_same<wire::RequestOf<kFnCancelDownload>, wire::NumberRequestBody>::value &&
                  std::is_same<wire::RequestOf<kFnGetDownloadFileName>, wire::NumberRequestBody>::value,
              "functions 12 and 14 send the download number alone");

bool ExchangeDownloadNumber(uint32_t rtn, int32_t function, uint32_t number,
                            ServiceReply* reply) {
  wire::NumberRequestBody request;
  request.number = number;
  uint32_t bodyLength = 0;
  const HeapBlock<uint8_t> body(wire::NewBody(request, &bodyLength));
  if (body.get() == nullptr) {
    LogError(rtn, kRsnNoMemory);
    return false;
  }
  return ExchangeWithService(rtn, function, body.get(), bodyLength, reply);
}
