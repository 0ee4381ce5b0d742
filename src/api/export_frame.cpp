#include <cstdlib>

#include "api/exports.h"

bool ExchangeWithService(uint32_t rtn, int32_t function, void* body,
                         uint32_t bodyLength, ServiceReply* reply) {
  const uint32_t status = CallService(function, body, bodyLength, reply);
  free(body);
  if (status != 0) {
    LogError(rtn, status & 0xFFFF);
    return false;
  }
  return true;
}

bool ExchangeDownloadNumber(uint32_t rtn, int32_t function, uint32_t number,
                            ServiceReply* reply) {
  auto* body = static_cast<uint8_t*>(malloc(4));
  if (body == nullptr) {
    LogError(rtn, kRsnNoMemory);
    return false;
  }
  PutU32(body, number);
  return ExchangeWithService(rtn, function, body, 4, reply);
}

void ReleaseReply(ServiceReply* reply) {
  free(reply->data);
  reply->data = nullptr;
  reply->length = 0;
}

bool ReadReplyFieldOrLog(uint32_t rtn, const ServiceReply& reply,
                         uint32_t fixedSize, uint32_t offset, uint32_t* value) {
  const ReplyReader reader{reply.data, reply.length, fixedSize};
  if (!ReadReplyField(reader, offset, value)) {
    LogError(rtn, kRsnShortReply);
    return false;
  }
  return true;
}
