// One request/reply exchange with the download service over its named pipe.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>

#include "log/error_codes.h"
#include "transport/reply_thread.h"
#include "wire/frame.h"
#include "wire/functions.h"
#include "wire/host_block.h"

// The failure value of the whole transport; the exports write it, reduced to
// 16 bits, as the reason of their own line.
constexpr uint32_t TRANSPORT_FAILED = kRsnServiceFailed;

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

// The exchange for a reply that may take as long as the service likes (a
// download's outcome), without a thread of the caller waiting for it.
// Everything up to the request is CallService's, on the calling thread; then
// the call is handed to the library's reply thread (transport/reply_thread.h),
// which issues the reply header's read and every later read of the body, so
// that each read comes from a thread that outlives it. Every trace record and
// error line is CallService's, in the same order.
//
// `done` runs exactly once, on the reply thread, when StartServiceCall
// returned 0: with status 0 and the reply (freed when `done` returns unless
// it takes the block), or with TRANSPORT_FAILED and an empty reply; the pipe
// is closed and the error lines written either way.
using PendingCallDone = void (*)(void* context, uint32_t status, ServiceReply* reply);

// Which part of the reply a pending call's read is taking.
enum class PendingPhase : uint8_t { Header, Body };

// The state of one pending call; the caller provides it and must keep it
// until `done` runs, and not touch it in between.
struct PendingCall {
  ReplyThreadItem wait;  // its overlapped record and the pipe
  HANDLE event;
  PendingPhase phase;
  int32_t function;
  char name[kPipeNameSize];
  uint8_t header[kFrameHeaderSize];
  uint8_t* data;        // the reply body once its header arrived
  uint32_t length;      // announced by the reply header
  uint32_t received;    // body bytes read so far
  uint32_t expected;    // bytes of the read now pending
  PendingCallDone done;
  void* context;
};

// 0 once the reply is pending (`done` follows), or TRANSPORT_FAILED with
// nothing pending and `done` not called.
uint32_t StartServiceCall(int32_t function, const void* body, uint32_t bodyLength,
                          PendingCallDone done, void* context, PendingCall* call);
