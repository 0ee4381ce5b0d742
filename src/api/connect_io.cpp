// The raw two-buffer exchange with the service, and the request stub.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "api/exports.h"

// Hosts build this record themselves, so its layout is part of the interface.
static_assert(sizeof(ConnectIoBlock) == 32, "ConnectIoBlock is eight 32-bit words");
static_assert(offsetof(ConnectIoBlock, buffer1) == 12, "three leading words");
static_assert(offsetof(ConnectIoBlock, length1) == 16, "ConnectIoBlock layout");
static_assert(offsetof(ConnectIoBlock, buffer2) == 20, "ConnectIoBlock layout");
static_assert(offsetof(ConnectIoBlock, length2) == 24, "ConnectIoBlock layout");
static_assert(offsetof(ConnectIoBlock, word) == 28, "ConnectIoBlock layout");

namespace {

// Request: len1, len2, word, text length, then the three item offsets.
constexpr size_t kRequestFieldCount = 7;

// Reply: result, len1, len2, word, -, offset 1, offset 2, -; items at 32 + offset.
constexpr uint32_t kReplyFixedSize = 32;
constexpr uint32_t kReplyResult = 0;
constexpr uint32_t kReplyLength1 = 4;
constexpr uint32_t kReplyLength2 = 8;
constexpr uint32_t kReplyWord = 12;
constexpr uint32_t kReplyOffset1 = 20;
constexpr uint32_t kReplyOffset2 = 24;

// The function-6 body on the heap, or null (the line is written). A size past
// 32 bits counts as an allocation failure rather than wrapping into a small
// block.
uint8_t* BuildConnectIoBody(const ConnectIoBlock& io, LPCSTR text,
                            uint32_t* bodyLength) {
  const uint32_t textLength = text == nullptr ? 0 : static_cast<uint32_t>(strlen(text));
  const uint32_t fields[kRequestFieldCount] = {
      io.length1, io.length2, io.word, textLength, 0, io.length1, io.length1 + io.length2};
  const RequestItem items[] = {
      {io.buffer1, io.length1}, {io.buffer2, io.length2}, {text, textLength}};
  uint8_t* body = NewRequestBody(fields, kRequestFieldCount, items, 3, bodyLength);
  if (body == nullptr) LogError(kRtnConnectIo, kRsnNoMemory);
  return body;
}

struct ConnectIoReply {
  uint32_t result;
  uint32_t length1;
  uint32_t length2;
  uint32_t word;
  const uint8_t* data1;
  const uint8_t* data2;
};

// Everything the reply must hold, checked before the caller's record or
// buffers see any of it. A reply that does not hold it writes (14, 000C).
bool ParseConnectIoReply(const ServiceReply& reply, ConnectIoReply* out) {
  uint32_t offset1 = 0;
  uint32_t offset2 = 0;
  if (!ReadReplyFieldOrLog(kRtnConnectIo, reply, kReplyFixedSize, kReplyResult, &out->result) ||
      !ReadReplyFieldOrLog(kRtnConnectIo, reply, kReplyFixedSize, kReplyLength1, &out->length1) ||
      !ReadReplyFieldOrLog(kRtnConnectIo, reply, kReplyFixedSize, kReplyLength2, &out->length2) ||
      !ReadReplyFieldOrLog(kRtnConnectIo, reply, kReplyFixedSize, kReplyWord, &out->word) ||
      !ReadReplyFieldOrLog(kRtnConnectIo, reply, kReplyFixedSize, kReplyOffset1, &offset1) ||
      !ReadReplyFieldOrLog(kRtnConnectIo, reply, kReplyFixedSize, kReplyOffset2, &offset2)) {
    return false;
  }
  const ReplyReader reader{reply.data, reply.length, kReplyFixedSize};
  if (!ReadReplyItem(reader, offset1, out->length1, &out->data1) ||
      !ReadReplyItem(reader, offset2, out->length2, &out->data2)) {
    LogError(kRtnConnectIo, kRsnShortReply);
    return false;
  }
  return true;
}

}  // namespace

extern "C" DWORD WINAPI wti_connect_io(ConnectIoBlock* io, DWORD /*reserved*/, LPCSTR text) {
  // A buffer may be null only when it has nothing to send.
  if (io == nullptr || (io->buffer1 == nullptr && io->length1 != 0) ||
      (io->buffer2 == nullptr && io->length2 != 0)) {
    LogError(kRtnConnectIo, kRsnNullArgument);
    return TX_ERR_PARAM;
  }
  uint32_t bodyLength = 0;
  const HeapBlock<uint8_t> body(BuildConnectIoBody(*io, text, &bodyLength));
  if (body.get() == nullptr) return TX_ERR_MEMORY;
  ServiceReply reply;
  if (!ExchangeWithService(kRtnConnectIo, kFnConnectIo, body.get(), bodyLength, &reply)) {
    return TX_ERR_SERVICE;
  }
  ConnectIoReply parsed;
  if (!ParseConnectIoReply(reply, &parsed)) return TX_ERR_SERVICE;
  // The record carries no capacities: the caller has sized its buffers for
  // what the service sends back. A null buffer has room for nothing.
  if ((io->buffer1 == nullptr && parsed.length1 != 0) ||
      (io->buffer2 == nullptr && parsed.length2 != 0)) {
    LogError(kRtnConnectIo, kRsnBufferTooSmall);
    return TX_ERR_SERVICE;
  }
  if (parsed.length1 != 0) memcpy(io->buffer1, parsed.data1, parsed.length1);
  if (parsed.length2 != 0) memcpy(io->buffer2, parsed.data2, parsed.length2);
  io->length1 = parsed.length1;
  io->length2 = parsed.length2;
  io->word = parsed.word;
  return parsed.result;
}

extern "C" DWORD WINAPI wta_get_request(DWORD /*reserved*/) {
  MessageBoxA(nullptr, "wta_get_request", "wta_get_request", MB_OK);
  return 0;
}
