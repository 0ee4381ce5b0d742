// The other process of the fault tests: a service that can be killed at a
// chosen moment, or a program that holds log files open.
//
//   zx_fault_helper serve PARENT_PID WAIT_PIPE FETCH_PIPE REPLY_BYTES READY WAITING HALF
//     On WAIT_PIPE, a fake service that accepts every download (to be
//     awaited, numbers from 1). The wait of download 1 is answered at once
//     with the value 3 (a warm-up for the test); every later wait is never
//     answered, and each one that arrives releases the semaphore WAITING.
//     On FETCH_PIPE, one connection: its request is read, then a reply
//     header announcing REPLY_BYTES and the first half of that body (an
//     image reply: result 0, image length, offset 0, pattern bytes) in one
//     write; once the write has returned, the event HALF is set and nothing
//     more is sent.
//   zx_fault_helper hold PARENT_PID READY FILE...
//     Opens every FILE without sharing (creating missing ones) and keeps them.
//
// Both set the event READY once ready, then wait to be terminated, or end by
// themselves when the parent process ends or after a bound.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rig/fake_service.h"

namespace {

constexpr DWORD kLifetimeBoundMs = 120000;

HANDLE OpenNamed(const char* name) { return OpenEventA(EVENT_MODIFY_STATE, FALSE, name); }

// Until the parent ends or the bound passes.
int Linger(DWORD parentPid) {
  const HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, parentPid);
  if (parent == nullptr) return 3;
  WaitForSingleObject(parent, kLifetimeBoundMs);
  CloseHandle(parent);
  return 0;
}

bool ReadExactly(HANDLE pipe, void* buffer, DWORD size) {
  auto* at = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    DWORD got = 0;
    if (!ReadFile(pipe, at, size, &got, nullptr) || got == 0) return false;
    at += got;
    size -= got;
  }
  return true;
}

// The one fetch connection: request in, half of the reply out, HALF set.
struct Fetch {
  HANDLE pipe;
  uint32_t replyBytes;
  HANDLE half;
};

DWORD WINAPI ServeHalfAReply(void* parameter) {
  const Fetch& fetch = *static_cast<Fetch*>(parameter);
  if (!ConnectNamedPipe(fetch.pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
  uint8_t header[8];
  if (!ReadExactly(fetch.pipe, header, sizeof(header))) return 1;
  uint32_t length;
  memcpy(&length, header + 4, 4);
  std::vector<uint8_t> body(length);
  if (length > 0 && !ReadExactly(fetch.pipe, body.data(), length)) return 1;

  const uint32_t sent = fetch.replyBytes / 2;
  std::vector<uint8_t> reply = rig::Le32s({2, fetch.replyBytes, 0, fetch.replyBytes - 12, 0});
  reply.resize(8 + sent);
  for (size_t i = 20; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i * 7);
  DWORD written = 0;
  // Returns once the client has taken all but what the pipe buffers.
  if (!WriteFile(fetch.pipe, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr)) {
    return 1;
  }
  SetEvent(fetch.half);
  return 0;
}

int Serve(int argc, char** argv) {
  if (argc != 9) return 2;
  const DWORD parent = strtoul(argv[2], nullptr, 10);
  const HANDLE ready = OpenNamed(argv[6]);
  const HANDLE waiting = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, argv[7]);
  Fetch fetch{nullptr, static_cast<uint32_t>(strtoul(argv[5], nullptr, 10)), OpenNamed(argv[8])};
  if (ready == nullptr || waiting == nullptr || fetch.half == nullptr) return 3;

  const HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  LONG next = 0;
  rig::FakeService service(argv[3], [&](const rig::Request& r) {
    if (r.function == 10) {
      const uint32_t number = static_cast<uint32_t>(InterlockedIncrement(&next));
      return rig::Reply::Normal(rig::Le32s({1, 1, number, 0, 0}));
    }
    if (r.function == 11) {
      const bool warmUp = r.body.size() >= 12 && r.body[8] == 1 && r.body[9] == 0 &&
                          r.body[10] == 0 && r.body[11] == 0;
      rig::Reply reply = rig::Reply::Normal(rig::Le32s({1, 3}));
      if (!warmUp) {
        ReleaseSemaphore(waiting, 1, nullptr);
        reply.holdUntil = never;
      }
      return reply;
    }
    return rig::Reply::Normal(rig::Le32s({1}));
  });
  fetch.pipe = CreateNamedPipeA(argv[4], PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                4096, 0, nullptr);
  if (!service.listening() || fetch.pipe == INVALID_HANDLE_VALUE) return 3;
  const HANDLE thread = CreateThread(nullptr, 0, ServeHalfAReply, &fetch, 0, nullptr);
  if (thread == nullptr) return 3;
  SetEvent(ready);
  // Killed from here on; the service's destructor never runs then, as with
  // a real service that dies.
  const int rc = Linger(parent);
  ExitProcess(rc);
}

int Hold(int argc, char** argv) {
  if (argc < 5) return 2;
  const DWORD parent = strtoul(argv[2], nullptr, 10);
  const HANDLE ready = OpenNamed(argv[3]);
  if (ready == nullptr) return 3;
  for (int i = 4; i < argc; ++i) {
    const HANDLE file = CreateFileA(argv[i], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      fprintf(stderr, "zx_fault_helper: cannot hold %s (%lu)\n", argv[i], GetLastError());
      return 4;
    }
  }
  SetEvent(ready);
  return Linger(parent);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "serve") == 0) return Serve(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "hold") == 0) return Hold(argc, argv);
  fprintf(stderr,
          "usage: zx_fault_helper serve PARENT_PID WAIT_PIPE FETCH_PIPE REPLY_BYTES READY WAITING HALF\n"
          "       zx_fault_helper hold PARENT_PID READY FILE...\n");
  return 2;
}
