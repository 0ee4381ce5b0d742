// One request/reply exchange with the download service over its named pipe.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>

#include "transport/frame.h"
#include "transport/host_block.h"

// A reply body: one block of the C run-time heap (malloc) that the reply
// owns and frees when it goes out of scope, unless the block is taken.
// `data` may be null when `length` is 0.
struct ServiceReply {
  uint8_t* data = nullptr;
  uint32_t length = 0;

  ServiceReply() = default;
  ~ServiceReply() { free(data); }
  ServiceReply(const ServiceReply&) = delete;
  ServiceReply& operator=(const ServiceReply&) = delete;

  // Hands the block over to a new owner; the reply is empty afterwards.
  uint8_t* Take() {
    uint8_t* const block = data;
    data = nullptr;
    length = 0;
    return block;
  }
};

// Error-line operation numbers of the transport.
constexpr uint32_t kRtnServiceCall = 0x201;
constexpr uint32_t kRtnWriteRequest = 0x202;
constexpr uint32_t kRtnReadReply = 0x203;

// Sends one request frame {function, bodyLength} + body and receives one
// reply frame into `reply`, which must be empty. `body` may be null (then
// only the header is sent); it stays the caller's. Returns 0 with *reply
// set, or TRANSPORT_FAILED with *reply untouched; every failure has written
// its error lines and released everything it opened.
uint32_t CallService(int32_t function, const void* body, uint32_t bodyLength,
                     ServiceReply* reply);

// The two halves of the exchange on an open overlapped pipe handle; 0 or
// TRANSPORT_FAILED.
uint32_t WriteRequest(HANDLE pipe, int32_t function, const void* body,
                      uint32_t length);
uint32_t ReadReply(HANDLE pipe, ServiceReply* reply);
