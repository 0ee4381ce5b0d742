#include "transport/service_call.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "log/log_format.h"
#include "log/log_writer.h"
#include "transport/host_block_map.h"
#include "transport/reply_thread.h"
#include "win32/guards.h"

namespace {

// Body chunk failures: the write and the read direction number them apart.
struct ChunkReasons {
  uint32_t refused;
  uint32_t incomplete;
  uint32_t shortChunk;
};
constexpr ChunkReasons kWriteChunk{kRsnBodyWriteRefused, kRsnBodyWriteIncomplete,
                                   kRsnBodyWrittenShort};
constexpr ChunkReasons kReadChunk{kRsnBodyReadRefused, kRsnBodyReadIncomplete, kRsnBodyReadShort};

enum class Io { Done, Refused, Incomplete };

// One overlapped operation, waited for to its end: exactly one of `out`
// (write) and `in` (read) is given. The record is fresh for every
// operation; only the event is shared.
Io Transfer(HANDLE pipe, HANDLE event, const uint8_t* out, uint8_t* in, DWORD size,
            DWORD* moved) {
  OVERLAPPED overlapped;
  memset(&overlapped, 0, sizeof(overlapped));
  overlapped.hEvent = event;
  const BOOL started = out != nullptr ? WriteFile(pipe, out, size, nullptr, &overlapped)
                                      : ReadFile(pipe, in, size, nullptr, &overlapped);
  if (!started && GetLastError() != ERROR_IO_PENDING) return Io::Refused;
  // Completion sets the event even when the call finished at once, so the
  // wait is needed in both cases to keep the auto-reset event in step.
  *moved = 0;
  if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) {
    // The operation may still be running and writing into `overlapped` and
    // the buffer: it is cancelled and collected before either goes out of
    // scope. The event is not used again after a failure.
    const DWORD error = GetLastError();
    CancelIoEx(pipe, &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
    SetLastError(error);
    return Io::Incomplete;
  }
  if (!GetOverlappedResult(pipe, &overlapped, moved, FALSE)) return Io::Incomplete;
  return Io::Done;
}

// The body in pieces of at most kPipeChunkSize bytes, each waited for
// before the next. 0, or the reason for the error line.
uint32_t TransferBody(HANDLE pipe, HANDLE event, const uint8_t* out, uint8_t* in,
                      uint32_t length, const ChunkReasons& reasons) {
  uint32_t done = 0;
  while (done < length) {
    const uint32_t chunk = NextChunkSize(length - done);
    DWORD moved = 0;
    switch (Transfer(pipe, event, out != nullptr ? out + done : nullptr,
                     in != nullptr ? in + done : nullptr, chunk, &moved)) {
      case Io::Refused:
        return reasons.refused;
      case Io::Incomplete:
        return reasons.incomplete;
      case Io::Done:
        break;
    }
    if (moved != chunk) return reasons.shortChunk;
    done += chunk;
  }
  return 0;
}

// The 8 header bytes in one operation. 0, or the reason for the error line.
uint32_t TransferHeader(HANDLE pipe, HANDLE event, const uint8_t* out, uint8_t* in) {
  DWORD moved = 0;
  switch (Transfer(pipe, event, out, in, kFrameHeaderSize, &moved)) {
    case Io::Refused:
      return kRsnHeaderRefused;
    case Io::Incomplete:
      return kRsnHeaderIncomplete;
    case Io::Done:
      break;
  }
  return moved == kFrameHeaderSize ? 0 : kRsnHeaderIncomplete;
}

void TraceCall(int32_t function, const char* pipeName) {
  char text[16];
  wsprintfA(text, "%d", function);
  LogTrace(nullptr, kKeyFunction, text, -1);
  LogTrace(nullptr, kKeyPipeName, pipeName, -1);
}

void TracePipeHandle(HANDLE pipe) {
  char text[16];
  wsprintfA(text, "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(pipe)));
  LogTrace(nullptr, kKeyPipeHandle, text, -1);
}

}  // namespace

uint32_t WriteRequest(HANDLE pipe, int32_t function, const void* body, uint32_t length) {
  LogTrace(kHeadPipeWrite, nullptr, nullptr, -1);
  ScopedHandle event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  if (!event.valid()) {
    LogError(kRtnWriteRequest, kRsnEvent);
    return TRANSPORT_FAILED;
  }

  uint8_t header[kFrameHeaderSize];
  EncodeFrameHeader(FrameHeader{function, length}, header);
  uint32_t rsn = TransferHeader(pipe, event.get(), header, nullptr);
  if (rsn != 0) {
    LogError(kRtnWriteRequest, rsn);
    return TRANSPORT_FAILED;
  }
  LogTrace(nullptr, kKeyWriteHead, reinterpret_cast<const char*>(header), kFrameHeaderSize);
  if (body == nullptr) return 0;

  rsn = TransferBody(pipe, event.get(), static_cast<const uint8_t*>(body), nullptr, length,
                     kWriteChunk);
  if (rsn != 0) {
    LogError(kRtnWriteRequest, rsn);
    return TRANSPORT_FAILED;
  }
  LogTrace(nullptr, kKeyWriteData, static_cast<const char*>(body), static_cast<int32_t>(length));
  return 0;
}

uint32_t ReadReply(HANDLE pipe, ServiceReply* reply) {
  LogTrace(kHeadPipeRead, nullptr, nullptr, -1);
  ScopedHandle event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  if (!event.valid()) {
    LogError(kRtnReadReply, kRsnEvent);
    return TRANSPORT_FAILED;
  }

  uint8_t header[kFrameHeaderSize];
  uint32_t rsn = TransferHeader(pipe, event.get(), nullptr, header);
  if (rsn != 0) {
    LogError(kRtnReadReply, rsn);
    return TRANSPORT_FAILED;
  }
  LogTrace(nullptr, kKeyReadHead, reinterpret_cast<const char*>(header), kFrameHeaderSize);

  // An empty reply still gets a block of its own, so that every successful
  // call hands its caller exactly one block to free.
  const uint32_t length = DecodeFrameHeader(header).length;
  HeapBlock<uint8_t> data(static_cast<uint8_t*>(malloc(length != 0 ? length : 1)));
  if (data.get() == nullptr) {
    LogError(kRtnReadReply, kRsnNoReplyMemory);
    return TRANSPORT_FAILED;
  }
  rsn = TransferBody(pipe, event.get(), nullptr, data.get(), length, kReadChunk);
  if (rsn != 0) {
    LogError(kRtnReadReply, rsn);
    return TRANSPORT_FAILED;
  }
  LogTrace(nullptr, kKeyReadData, reinterpret_cast<const char*>(data.get()),
           static_cast<int32_t>(length));
  reply->data = data.Take();
  reply->length = length;
  return 0;
}

namespace {

// Steps shared by both forms of the call: the pipe name from the host block,
// the pipe-init trace, the wait and the open (retried while busy), the
// handle traced. 0 with *pipe open and *name formed, or TRANSPORT_FAILED.
uint32_t ConnectToService(int32_t function, char name[kPipeNameSize], ScopedHandle* pipe) {
  // Read afresh every call: the host may move the service to another pipe.
  ZendarixHostBlock block;
  if (ReadHostBlock(ZENDARIX_HOST_BLOCK_VARIABLE, &block, sizeof(block)) != 0 ||
      !FormatPipeName(block, name)) {
    LogError(kRtnServiceCall, kRsnNoPipeName);
    return TRANSPORT_FAILED;
  }

  LogTrace(kHeadPipeInit, nullptr, nullptr, -1);
  TraceCall(function, name);
  if (!WaitNamedPipeA(name, NMPWAIT_WAIT_FOREVER)) {
    LogError(kRtnServiceCall, kRsnFirstWait);
    return TRANSPORT_FAILED;
  }
  // Identification only: whoever serves this name may learn who calls, but
  // cannot act as the caller.
  for (;;) {
    pipe->Reset(CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                            nullptr));
    if (pipe->valid()) break;
    if (GetLastError() != ERROR_PIPE_BUSY) {
      LogError(kRtnServiceCall, kRsnOpen);
      return TRANSPORT_FAILED;
    }
    // Another client took the free instance between the wait and the open.
    if (!WaitNamedPipeA(name, NMPWAIT_WAIT_FOREVER)) {
      LogError(kRtnServiceCall, kRsnBusyWait);
      return TRANSPORT_FAILED;
    }
  }
  TracePipeHandle(pipe->get());
  return 0;
}

void TraceClose(int32_t function, const char* name, HANDLE pipe) {
  LogTrace(kHeadPipeClose, nullptr, nullptr, -1);
  TraceCall(function, name);
  TracePipeHandle(pipe);
}

}  // namespace

uint32_t CallService(int32_t function, const void* body, uint32_t bodyLength,
                     ServiceReply* reply) {
  char name[kPipeNameSize];
  ScopedHandle pipe;
  uint32_t status = ConnectToService(function, name, &pipe);
  if (status != 0) return status;

  status = WriteRequest(pipe.get(), function, body, bodyLength);
  if (status != 0) {
    LogError(kRtnServiceCall, kRsnWrite);
    return status;
  }
  status = ReadReply(pipe.get(), reply);
  if (status != 0) {
    LogError(kRtnServiceCall, kRsnRead);
    return status;
  }
  TraceClose(function, name, pipe.get());
  return 0;
}

// --- The reply awaited on the library's reply thread --------------------------
//
// The same steps as ReadReply, but no thread of the caller waits: each read
// is issued from the reply thread and left pending there, and the next step
// runs there once it completes (ReplyStep).

namespace {

PendingCall* CallOf(ReplyThreadItem* item) {
  return reinterpret_cast<PendingCall*>(reinterpret_cast<char*>(item) -
                                        offsetof(PendingCall, wait));
}

// The call's end, on the reply thread: the lines or records ReadReply and
// CallService would write, both handles closed, then `done`.
void CompletePendingCall(PendingCall* call, uint32_t rsn) {
  ServiceReply reply;
  reply.data = call->data;
  reply.length = call->length;
  if (rsn == 0) {
    LogTrace(nullptr, kKeyReadData, reinterpret_cast<const char*>(reply.data),
             static_cast<int32_t>(reply.length));
  } else {
    LogError(kRtnReadReply, rsn);
    free(reply.Take());
  }
  CloseHandle(call->event);
  if (rsn == 0) {
    TraceClose(call->function, call->name, call->wait.handle);
  } else {
    LogError(kRtnServiceCall, kRsnRead);
  }
  CloseHandle(call->wait.handle);
  const PendingCallDone done = call->done;
  void* const context = call->context;
  // `call` may belong to `context`: nothing of it is used past this point.
  done(context, rsn == 0 ? 0 : TRANSPORT_FAILED, &reply);
}

// One overlapped read of the pending call, to complete on the reply thread's
// port. False when it was refused at once (nothing pending then).
bool StartPendingRead(PendingCall* call, uint8_t* into, DWORD size) {
  call->expected = size;
  memset(&call->wait.overlapped, 0, sizeof(call->wait.overlapped));
  call->wait.overlapped.hEvent = call->event;
  return ReadFile(call->wait.handle, into, size, nullptr, &call->wait.overlapped) ||
         GetLastError() == ERROR_IO_PENDING;
}

// The next piece of the body, or the end. True while a read is pending;
// false once the call has completed, *rsn 0, or when a read was refused
// (*rsn its reason).
bool ContinueBody(PendingCall* call, uint32_t* rsn) {
  if (call->received == call->length) {
    CompletePendingCall(call, 0);
    *rsn = 0;
    return false;
  }
  const uint32_t chunk = NextChunkSize(call->length - call->received);
  if (StartPendingRead(call, call->data + call->received, chunk)) return true;
  *rsn = kReadChunk.refused;
  return false;
}

// Every step of a pending call, on the reply thread: the header's read
// first, then each completed read.
bool ReplyStep(ReplyThreadItem* item, bool first, DWORD error, DWORD moved) {
  PendingCall* const call = CallOf(item);
  uint32_t rsn = 0;
  if (first) {
    if (StartPendingRead(call, call->header, kFrameHeaderSize)) return true;
    rsn = kRsnHeaderRefused;
  } else {
    if (error != NO_ERROR) SetLastError(error);
    if (call->phase == PendingPhase::Header) {
      if (error != NO_ERROR || moved != kFrameHeaderSize) {
        rsn = kRsnHeaderIncomplete;
      } else {
        LogTrace(nullptr, kKeyReadHead, reinterpret_cast<const char*>(call->header),
                 kFrameHeaderSize);
        // An empty reply still gets a block of its own, as in ReadReply.
        call->length = DecodeFrameHeader(call->header).length;
        call->received = 0;
        call->phase = PendingPhase::Body;
        call->data = static_cast<uint8_t*>(malloc(call->length != 0 ? call->length : 1));
        if (call->data == nullptr) {
          rsn = kRsnNoReplyMemory;
        } else if (ContinueBody(call, &rsn)) {
          return true;
        }
      }
    } else if (error != NO_ERROR) {
      rsn = kReadChunk.incomplete;
    } else if (moved != call->expected) {
      rsn = kReadChunk.shortChunk;
    } else {
      call->received += call->expected;
      if (ContinueBody(call, &rsn)) return true;
    }
  }
  if (rsn != 0) CompletePendingCall(call, rsn);
  return false;
}

}  // namespace

uint32_t StartServiceCall(int32_t function, const void* body, uint32_t bodyLength,
                          PendingCallDone done, void* context, PendingCall* call) {
  ScopedHandle pipe;
  uint32_t status = ConnectToService(function, call->name, &pipe);
  if (status != 0) return status;
  status = WriteRequest(pipe.get(), function, body, bodyLength);
  if (status != 0) {
    LogError(kRtnServiceCall, kRsnWrite);
    return status;
  }

  LogTrace(kHeadPipeRead, nullptr, nullptr, -1);
  ScopedHandle event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  if (!event.valid()) {
    LogError(kRtnReadReply, kRsnEvent);
    LogError(kRtnServiceCall, kRsnRead);
    return TRANSPORT_FAILED;
  }
  call->function = function;
  call->wait.handle = pipe.get();
  call->wait.step = &ReplyStep;
  call->event = event.get();
  call->phase = PendingPhase::Header;
  call->data = nullptr;
  call->length = 0;
  call->done = done;
  call->context = context;
  // The header's read is issued on the reply thread; a reply thread that
  // cannot be had refuses it just the same.
  if (!ReplyThreadTake(&call->wait)) {
    LogError(kRtnReadReply, kRsnHeaderRefused);
    LogError(kRtnServiceCall, kRsnRead);
    return TRANSPORT_FAILED;
  }
  // From here the call belongs to the reply thread: its steps may already
  // be running, and they close both handles.
  event.Take();
  pipe.Take();
  return 0;
}
