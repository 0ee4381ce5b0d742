// The raw two-buffer exchange with the service, and the request stub.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "api/exports.h"

// Hosts build this record themselves, so its layout is part of the interface.
static_assert(sizeof(ConnectIoBlock) == (sizeof(void*) == 8 ? 48 : 32), "3 words, 2 pointers, 3 words");
static_assert(offsetof(ConnectIoBlock, buffer1) == (sizeof(void*) == 8 ? 16 : 12), "three leading words");
static_assert(offsetof(ConnectIoBlock, length1) == (sizeof(void*) == 8 ? 24 : 16), "ConnectIoBlock layout");
static_assert(offsetof(ConnectIoBlock, buffer2) == (sizeof(void*) == 8 ? 32 : 20), "ConnectIoBlock layout");
static_assert(offsetof(ConnectIoBlock, length2) == (sizeof(void*) == 8 ? 40 : 24), "ConnectIoBlock layout");
static_assert(offsetof(ConnectIoBlock, word) == (sizeof(void*) == 8 ? 44 : 28), "ConnectIoBlock layout");

namespace {

// The function-6 body on the heap, or null (the line is written). A size past
// 32 bits counts as an allocation failure rather than wrapping into a small
// block.
uint8_t* BuildConnectIoBody(const ConnectIoBlock& io, LPCSTR text,
                            uint32_t* bodyLength) {
  wire::RequestOf<kFnConnectIo> request;
  request.word = io.word;
  request.data1 = wire::Item{static_cast<const uint8_t*>(io.buffer1), io.length1};
  request.data2 = wire::Item{static_cast<const uint8_t*>(io.buffer2), io.length2};
  if (text != nullptr) request.text = wire::TextItem(text, static_cast<uint32_t>(strlen(text)));
  uint8_t* body = wire::NewBody(request, bodyLength);
  if (body == nullptr) LogError(kRtnConnectIo, kRsnNoMemory);
  return body;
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
  // Everything the reply must hold is checked before the caller's record or
  // buffers see any of it.
  wire::ReplyOf<kFnConnectIo> decoded;
  if (!DecodeReply(kRtnConnectIo, reply, &decoded)) return TX_ERR_SERVICE;
  // The record carries no capacities: the caller has sized its buffers for
  // what the service sends back. A null buffer has room for nothing.
  if ((io->buffer1 == nullptr && decoded.data1.length != 0) ||
      (io->buffer2 == nullptr && decoded.data2.length != 0)) {
    LogError(kRtnConnectIo, kRsnBufferTooSmall);
    return TX_ERR_SERVICE;
  }
  if (decoded.data1.length != 0) memcpy(io->buffer1, decoded.data1.bytes, decoded.data1.length);
  if (decoded.data2.length != 0) memcpy(io->buffer2, decoded.data2.bytes, decoded.data2.length);
  io->length1 = decoded.data1.length;
  io->length2 = decoded.data2.length;
  io->word = decoded.word;
  return decoded.result;
}

extern "C" DWORD WINAPI wta_get_request(DWORD /*reserved*/) {
  MessageBoxA(nullptr, "wta_get_request", "wta_get_request", MB_OK);
  return 0;
}
