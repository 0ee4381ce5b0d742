#include "transport/service_call.h"

#include <cstdlib>
#include <cstring>

#include "log/log_format.h"
#include "log/log_writer.h"
#include "guards.h"

namespace {

// Reasons of the three operations' error lines.
// kRtnServiceCall:
constexpr uint32_t kRsnFirstWait = 1;
constexpr uint32_t kRsnOpen = 2;
constexpr uint32_t kRsnBusyWait = 3;
constexpr uint32_t kRsnWrite = 4;
constexpr uint32_t kRsnRead = 5;
constexpr uint32_t kRsnNoPipeName = 6;  // host block unusable, or its suffix no plain name
// kRtnWriteRequest and kRtnReadReply:
constexpr uint32_t kRsnEvent = 1;
constexpr uint32_t kRsnHeaderRefused = 2;
constexpr uint32_t kRsnHeaderIncomplete = 4;  // also: fewer than 8 header bytes moved
constexpr uint32_t kRsnNoReplyMemory = 5;

// Body chunk failures: the write and the read direction number them apart.
struct ChunkReasons {
  uint32_t refused;
  uint32_t incomplete;
  uint32_t shortChunk;
};
constexpr ChunkReasons kWriteChunk{5, 7, 8};
constexpr ChunkReasons kReadChunk{6, 8, 9};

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

uint32_t CallService(int32_t function, const void* body, uint32_t bodyLength,
                     ServiceReply* reply) {
  // Read afresh every call: the host may move the service to another pipe.
  HostWebBlock block;
  char name[kPipeNameSize];
  if (ReadHostBlock(kHostBlockVariable, &block, sizeof(block)) != 0 ||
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
  ScopedHandle pipe;
  for (;;) {
    pipe.Reset(CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr));
    if (pipe.valid()) break;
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
  TracePipeHandle(pipe.get());

  uint32_t status = WriteRequest(pipe.get(), function, body, bodyLength);
  if (status != 0) {
    LogError(kRtnServiceCall, kRsnWrite);
    return status;
  }
  status = ReadReply(pipe.get(), reply);
  if (status != 0) {
    LogError(kRtnServiceCall, kRsnRead);
    return status;
  }

  LogTrace(kHeadPipeClose, nullptr, nullptr, -1);
  TraceCall(function, name);
  TracePipeHandle(pipe.get());
  return 0;
}
