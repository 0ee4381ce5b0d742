#include <cstdlib>

#include "api/exports.h"

bool ExchangeWithService(uint32_t rtn, int32_t function, const void* body,
                         uint32_t bodyLength, ServiceReply* reply) {
  const uint32_t status = CallService(function, body, bodyLength, reply);
  if (status != 0) {
    LogError(rtn, status & 0xFFFF);
    return false;
  }
  return true;
}

bool ExchangeDownloadNumber(uint32_t rtn, int32_t function, uint32_t number,
                            ServiceReply* reply) {
  const HeapBlock<uint8_t> body(static_cast<uint8_t*>(malloc(4)));
  if (body.get() == nullptr) {
    LogError(rtn, kRsnNoMemory);
    return false;
  }
  PutU32(body.get(), number);
  return ExchangeWithService(rtn, function, body.get(), 4, reply);
}
