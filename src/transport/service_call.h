// One request/reply exchange with the download service over its named pipe.
#pragma once

#include <windows.h>

#include <cstdint>

#include "transport/frame.h"
#include "transport/host_block.h"

// A reply body: one block of the C run-time heap (malloc), owned by the caller
// of CallService, who releases it with free(). `data` may be null when
// `length` is 0.
struct ServiceReply {
  uint8_t* data;
  uint32_t length;
};

// Error-line operation numbers of the transport.
constexpr uint32_t kRtnServiceCall = 0x201;
constexpr uint32_t kRtnWriteRequest = 0x202;
constexpr uint32_t kRtnReadReply = 0x203;

// Sends one request frame {function, bodyLength} + body and receives one
// reply frame. `body` may be null (then only the header is sent). Returns 0
// with *reply set, or TRANSPORT_FAILED with *reply untouched; every failure
// has written its error lines and released everything it opened.
uint32_t CallService(int32_t function, const void* body, uint32_t bodyLength,
                     ServiceReply* reply);

// The two halves of the exchange on an open overlapped pipe handle; 0 or
// TRANSPORT_FAILED.
uint32_t WriteRequest(HANDLE pipe, int32_t function, const void* body,
                      uint32_t length);
uint32_t ReadReply(HANDLE pipe, ServiceReply* reply);
