/*
 * Runs one request and reply over a named pipe, opened afresh for the exchange and closed at its
 * end. Exchange picks the name, opens the pipe and lets WriteFrame send the header and body before
 * ReadFrame takes the reply; the bytes go through Transfer, which waits for one overlapped
 * operation before the next starts. The auto-reset events can therefore be reused from call to
 * call. The reply block passes to the caller on success and is freed here when its read fails.
 */
#include "bare_client.h"

#include <cstdlib>
#include <cstring>

#include "transport/host_block_map.h"
#include "wire/frame.h"
#include "wire/functions.h"
#include "wire/host_block.h"

namespace bench {

namespace {

// One overlapped operation waited for to its end; the bytes moved, or -1.
long Transfer(HANDLE pipe, HANDLE event, const void* out, void* in, DWORD size) {
  OVERLAPPED overlapped;
  memset(&overlapped, 0, sizeof(overlapped));
  overlapped.hEvent = event;
  const BOOL started = out != nullptr ? WriteFile(pipe, out, size, nullptr, &overlapped)
                                      : ReadFile(pipe, in, size, nullptr, &overlapped);
  // Pending is the usual outcome of an overlapped call. Another error means nothing was started,
  // so waiting on the event would hang.
  if (!started && GetLastError() != ERROR_IO_PENDING) return -1;
  WaitForSingleObject(event, INFINITE);
  DWORD moved = 0;
  if (!GetOverlappedResult(pipe, &overlapped, &moved, FALSE)) return -1;
  return static_cast<long>(moved);
}

bool Chunked(HANDLE pipe, HANDLE event, const uint8_t* out, uint8_t* in, uint32_t length) {
  // A piece that moves fewer bytes than asked fails the whole body. Length 0 skips the loop and
  // succeeds.
  for (uint32_t done = 0; done < length;) {
    const uint32_t chunk = NextChunkSize(length - done);
    if (Transfer(pipe, event, out != nullptr ? out + done : nullptr,
                 in != nullptr ? in + done : nullptr, chunk) != static_cast<long>(chunk)) {
      return false;
    }
    done += chunk;
  }
  return true;
}

bool ReadFrame(Client client, HANDLE pipe, HANDLE event, uint8_t** reply, uint32_t* replyLength) {
  uint8_t header[kFrameHeaderSize];
  if (Transfer(pipe, event, nullptr, header, kFrameHeaderSize) != kFrameHeaderSize) return false;
  const uint32_t length = DecodeFrameHeader(header).length;
  // An empty reply still gets a one-byte block, so success hands back a pointer to free.
  auto* data = static_cast<uint8_t*>(malloc(length != 0 ? length : 1));
  if (data == nullptr) return false;
  bool ok = true;
  if (client == Client::OneRead) {
    // Asks for the whole remainder and goes round again if the pipe delivers less; 0 or -1 ends
    // it.
    for (uint32_t done = 0; ok && done < length;) {
      const long moved = Transfer(pipe, event, nullptr, data + done, length - done);
      ok = moved > 0;
      done += ok ? static_cast<uint32_t>(moved) : 0;
    }
  } else {
    ok = Chunked(pipe, event, nullptr, data, length);
  }
  if (!ok) {
    free(data);
    return false;
  }
  *reply = data;
  *replyLength = length;
  return true;
}

}  // namespace

HANDLE OpenPipe(const std::string& pipeName) {
  for (;;) {
    if (!WaitNamedPipeA(pipeName.c_str(), NMPWAIT_WAIT_FOREVER)) return INVALID_HANDLE_VALUE;
    const HANDLE pipe = CreateFileA(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    // Another client can take the free instance between the wait and the open. That shows as
    // ERROR_PIPE_BUSY, and the loop waits again.
    if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) return pipe;
  }
}

bool WriteFrame(HANDLE pipe, HANDLE event, int32_t function, const void* body,
                uint32_t bodyLength) {
  uint8_t header[kFrameHeaderSize];
  EncodeFrameHeader(FrameHeader{function, bodyLength}, header);
  if (Transfer(pipe, event, header, nullptr, kFrameHeaderSize) != kFrameHeaderSize) return false;
  // With a null body the header alone is the request.
  return body == nullptr || Chunked(pipe, event, static_cast<const uint8_t*>(body), nullptr, bodyLength);
}

bool Exchange(Client client, const std::string& pipeName, int32_t function, const void* body,
              uint32_t bodyLength, uint8_t** reply, uint32_t* replyLength) {
  std::string name = pipeName;
  if (client == Client::Exact) {
    ZendarixHostBlock block;
    char formed[kPipeNameSize];
    if (ReadHostBlock(ZENDARIX_HOST_BLOCK_VARIABLE, &block, sizeof(block)) != 0 ||
        !FormatPipeName(block, formed)) {
      return false;
    }
    name = formed;
  }
  const HANDLE pipe = OpenPipe(name);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  bool ok = false;
  const HANDLE out = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (out != nullptr) {
    ok = WriteFrame(pipe, out, function, body, bodyLength);
    // Exact creates its second event after the request is written; the others read with the event
    // they wrote with.
    if (ok && client == Client::Exact) {
      const HANDLE in = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      ok = in != nullptr && ReadFrame(client, pipe, in, reply, replyLength);
      if (in != nullptr) CloseHandle(in);
    } else if (ok) {
      ok = ReadFrame(client, pipe, out, reply, replyLength);
    }
    CloseHandle(out);
  }
  CloseHandle(pipe);
  return ok;
}

}  // namespace bench
