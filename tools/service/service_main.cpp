// zx_demo_service: serves "\\.\pipe\VELDA_FIFDL_PIPE_<pipe id>_<suffix>" for
// the library, one thread per connection, until it is stopped.
//
//   zx_demo_service.exe [--pipe-id HEX] [--suffix NAME] [--files FOLDER]
//                       [--gap BYTES] [--wait-ms MS] [--lifetime SECONDS]
#include <process.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "service/demo_service.h"
#include "transport/frame.h"
#include "transport/host_block.h"

namespace {

// Larger requests are refused unread: the library never sends anything near.
constexpr uint32_t kMaxRequestBody = 64u << 20;
constexpr DWORD kPipeBufferSize = 64 * 1024;

CRITICAL_SECTION g_printLock;
DWORD g_startTick;
ServiceOptions g_options;

struct Connection {
  HANDLE pipe;
  uint32_t id;
};

bool ReadAll(HANDLE pipe, uint8_t* to, uint32_t length) {
  while (length != 0) {
    DWORD got = 0;
    if (!ReadFile(pipe, to, length, &got, nullptr) || got == 0) return false;
    to += got;
    length -= got;
  }
  return true;
}

bool WriteAll(HANDLE pipe, const uint8_t* from, uint32_t length) {
  while (length != 0) {
    DWORD put = 0;
    if (!WriteFile(pipe, from, length, &put, nullptr) || put == 0) return false;
    from += put;
    length -= put;
  }
  return true;
}

void Serve(const Connection& c) {
  uint8_t head[kFrameHeaderSize];
  if (!ReadAll(c.pipe, head, sizeof(head))) {
    PrintLine("#%u connection closed before a request header (error %lu)", c.id, GetLastError());
    return;
  }
  const FrameHeader request = DecodeFrameHeader(head);
  if (request.length > kMaxRequestBody) {
    PrintLine("#%u fn %d: body of %u bytes refused", c.id, request.function, request.length);
    return;
  }
  auto* body = static_cast<uint8_t*>(malloc(request.length == 0 ? 1 : request.length));
  if (body == nullptr) {
    PrintLine("#%u fn %d: no memory for a body of %u bytes", c.id, request.function, request.length);
    return;
  }
  if (!ReadAll(c.pipe, body, request.length)) {
    PrintLine("#%u fn %d: connection closed inside the request body (error %lu)", c.id,
              request.function, GetLastError());
    free(body);
    return;
  }
  ReplyFrame reply{nullptr, 0};
  const bool answered = HandleRequest(c.id, request.function, body, request.length, &reply);
  free(body);
  if (!answered) return;
  // Header and body in one write: each of the client's fixed-size reads then
  // finds its bytes waiting and is filled whole.
  if (!WriteAll(c.pipe, reply.frame, kFrameHeaderSize + reply.bodyLength)) {
    PrintLine("#%u fn %d: reply not delivered (error %lu)", c.id, request.function, GetLastError());
  } else {
    // Closing the server end right away could drop what the client has not
    // read yet; wait until it has.
    FlushFileBuffers(c.pipe);
  }
  free(reply.frame);
}

unsigned __stdcall ConnectionThread(void* argument) {
  Connection* c = static_cast<Connection*>(argument);
  Serve(*c);
  CloseHandle(c->pipe);
  free(c);
  return 0;
}

unsigned __stdcall LifetimeThread(void* argument) {
  const DWORD seconds = static_cast<DWORD>(reinterpret_cast<uintptr_t>(argument));
  Sleep(seconds * 1000);
  PrintLine("lifetime of %lu s over, stopping", seconds);
  ExitProcess(0);
}

HANDLE NewInstance(const char* name) {
  return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                          PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, nullptr);
}

// Waits for one client on `pipe`; false when the client already left.
bool AwaitClient(HANDLE pipe) {
  if (ConnectNamedPipe(pipe, nullptr)) return true;
  // The client may have connected between CreateNamedPipe and here, or have
  // come and gone already.
  return GetLastError() == ERROR_PIPE_CONNECTED;
}

void Usage() {
  fprintf(stderr,
          "usage: zx_demo_service.exe [--pipe-id HEX] [--suffix NAME] [--files FOLDER]\n"
          "                           [--gap BYTES] [--wait-ms MS] [--lifetime SECONDS]\n"
          "  --pipe-id   pipe id, hexadecimal (default 0000D3E0)\n"
          "  --suffix    last part of the pipe name (default demo)\n"
          "  --files     folder served by functions 2 and 3, and by downloads (default .)\n"
          "  --gap       filler bytes in front of every reply item (default 0)\n"
          "  --wait-ms   how long a download takes (default 1000)\n"
          "  --lifetime  stop by itself after this many seconds (default 0: never)\n");
}

bool ParseNumber(const char* text, int base, uint32_t* value) {
  char* end = nullptr;
  const unsigned long parsed = strtoul(text, &end, base);
  if (text[0] == '\0' || *end != '\0' || text[0] == '-') return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

bool ParseOptions(int argc, char** argv, ServiceOptions* options, uint32_t* lifetime) {
  options->pipeId = 0x0000D3E0;
  strcpy(options->suffix, "demo");
  strcpy(options->folder, ".");
  options->gap = 0;
  options->waitMs = 1000;
  *lifetime = 0;
  for (int i = 1; i < argc; ++i) {
    const char* option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = value != nullptr;
    if (strcmp(option, "--pipe-id") == 0 && ok) {
      ok = ParseNumber(value, 16, &options->pipeId);
    } else if (strcmp(option, "--suffix") == 0 && ok) {
      ok = strlen(value) < sizeof(options->suffix);
      if (ok) strcpy(options->suffix, value);
    } else if (strcmp(option, "--files") == 0 && ok) {
      ok = strlen(value) + 2 < sizeof(options->folder);
      if (ok) strcpy(options->folder, value);
    } else if (strcmp(option, "--gap") == 0 && ok) {
      ok = ParseNumber(value, 10, &options->gap) && options->gap <= 1024 * 1024;
    } else if (strcmp(option, "--wait-ms") == 0 && ok) {
      ok = ParseNumber(value, 10, &options->waitMs);
    } else if (strcmp(option, "--lifetime") == 0 && ok) {
      ok = ParseNumber(value, 10, lifetime);
    } else {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "zx_demo_service: bad option %s\n", option);
      return false;
    }
    ++i;
  }
  const size_t n = strlen(options->folder);
  if (options->folder[n - 1] != '\\' && options->folder[n - 1] != '/') strcat(options->folder, "\\");
  return true;
}

}  // namespace

void PrintLine(const char* format, ...) {
  EnterCriticalSection(&g_printLock);
  const DWORD ms = GetTickCount() - g_startTick;
  printf("[%3lu.%03lu] ", ms / 1000, ms % 1000);
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  putchar('\n');
  fflush(stdout);
  LeaveCriticalSection(&g_printLock);
}

int main(int argc, char** argv) {
  InitializeCriticalSection(&g_printLock);
  g_startTick = GetTickCount();
  uint32_t lifetime = 0;
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    Usage();
    return 0;
  }
  if (!ParseOptions(argc, argv, &g_options, &lifetime)) {
    Usage();
    return 2;
  }

  HostWebBlock block;
  memset(&block, 0, sizeof(block));
  block.pipeId = g_options.pipeId;
  strcpy(block.pipeSuffix, g_options.suffix);
  char name[kPipeNameSize];
  if (!FormatPipeName(block, name)) {
    fprintf(stderr, "zx_demo_service: the suffix must be a plain name (no \\ or /)\n");
    return 2;
  }
  InitService(g_options);

  HANDLE listening = NewInstance(name);
  if (listening == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "zx_demo_service: cannot create %s (error %lu)\n", name, GetLastError());
    return 1;
  }
  if (lifetime != 0) {
    HANDLE t = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 0, LifetimeThread, reinterpret_cast<void*>(static_cast<uintptr_t>(lifetime)), 0,
        nullptr));
    if (t != nullptr) CloseHandle(t);
  }
  PrintLine("listening on %s (process %lu), serving %s, gap %u, downloads take %u ms", name,
            GetCurrentProcessId(), g_options.folder, g_options.gap, g_options.waitMs);

  uint32_t nextId = 1;
  for (;;) {
    if (!AwaitClient(listening)) {
      DisconnectNamedPipe(listening);
      continue;
    }
    HANDLE connected = listening;
    // The next instance exists before this one is served, so the pipe name
    // never vanishes while a client is between wait and open.
    while ((listening = NewInstance(name)) == INVALID_HANDLE_VALUE) {
      PrintLine("cannot create another pipe instance (error %lu), retrying", GetLastError());
      Sleep(100);
    }
    auto* c = static_cast<Connection*>(malloc(sizeof(Connection)));
    HANDLE thread = nullptr;
    if (c != nullptr) {
      c->pipe = connected;
      c->id = nextId++;
      thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ConnectionThread, c, 0, nullptr));
    }
    if (thread == nullptr) {
      PrintLine("cannot serve a connection (error %lu)", GetLastError());
      CloseHandle(connected);
      free(c);
      continue;
    }
    CloseHandle(thread);
  }
}
