// The pipe server: overlapped named-pipe instances driven by one I/O
// completion port and a few threads. One instance is always waiting for the
// next client; each connection reads one request frame, hands it to
// HandleRequest, and writes the reply whenever its Responder is called, so a
// reply held back (a download's outcome) costs no thread. A body buffer grows
// with the bytes that arrive, never by what the header announces, and every
// body and reply is counted in the memory budget; a body longer than its
// function takes, or one that would go past the budget, is read and dropped
// and answered with the function's refusal.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "service/request_parse.h"
#include "service/service.h"
#include "transport/frame.h"

namespace zxservice {
namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;
// Byte mode; clients on other machines are refused (the service answers
// local hosts only).
constexpr DWORD kPipeMode =
    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
constexpr int kThreads = 4;
// A body buffer starts at this size (or the announced length, when less) and
// doubles as the bytes fill it.
constexpr uint32_t kFirstBodyPiece = 4096;
// Where dropped body bytes are read to: shared, as nobody looks at them.
uint8_t g_dropped[64 * 1024];
constexpr uint32_t kOverlongExtra = 16;

// Completion keys; any other key is a PendingReply.
enum : ULONG_PTR { kKeyIo = 1, kKeyDispatch = 2, kKeyQuit = 3 };

enum class State { Connecting, Header, Body, Handling, Writing, Flushing, Draining };

struct Connection {
  explicit Connection(MemoryBudget& budget) : bodyHeld(budget), replyHeld(budget) {}
  OVERLAPPED ov{};
  HANDLE pipe = INVALID_HANDLE_VALUE;
  State state = State::Connecting;
  uint32_t id = 0;
  uint8_t header[kFrameHeaderSize]{};
  uint32_t got = 0;
  int32_t function = 0;
  uint32_t announced = 0;  // body length from the header
  std::vector<uint8_t> body;
  bool dropping = false;   // the body is read and dropped; `refusal` is answered
  Refusal refusal = Refusal::TooLong;
  BudgetHold bodyHeld;
  BudgetHold replyHeld;
  Frame reply;
  uint32_t sendLength = 0;
  bool closeWhenRead = false;  // the reply is a faulty one: close once the client has read it
  uint8_t drain[64]{};
  HANDLE timer = nullptr;
};

// The connection whose OVERLAPPED completed: its first member.
Connection* ConnectionOf(OVERLAPPED* ov) { return reinterpret_cast<Connection*>(ov); }

struct PendingReply {
  Connection* connection;
  Frame frame;
};

struct Server {
  const ServiceOptions* options = nullptr;
  std::string name;
  HANDLE port = nullptr;
  std::vector<std::thread> threads;
  std::mutex lock;
  std::set<Connection*> live;
  uint32_t nextId = 1;
  bool stopping = false;
  bool firstInstance = true;
};
Server g;

void Close(Connection* c) {
  if (c->timer != nullptr) DeleteTimerQueueTimer(nullptr, c->timer, INVALID_HANDLE_VALUE);
  CloseHandle(c->pipe);
  {
    std::lock_guard<std::mutex> hold(g.lock);
    g.live.erase(c);
  }
  delete c;
}

// A fresh instance waiting for a client. False when none can be made.
bool NewInstance() {
  std::lock_guard<std::mutex> hold(g.lock);
  if (g.stopping) return false;
  DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  // The first instance makes sure no other server owns the name.
  if (g.firstInstance) mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE pipe = CreateNamedPipeA(g.name.c_str(), mode, kPipeMode, PIPE_UNLIMITED_INSTANCES,
                                 kPipeBuffer, kPipeBuffer, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  g.firstInstance = false;
  if (CreateIoCompletionPort(pipe, g.port, kKeyIo, 0) == nullptr) {
    CloseHandle(pipe);
    return false;
  }
  auto* c = new Connection(*g.options->budget);
  c->pipe = pipe;
  g.live.insert(c);
  if (!ConnectNamedPipe(pipe, &c->ov)) {
    const DWORD e = GetLastError();
    if (e == ERROR_PIPE_CONNECTED) {
      // The client came between CreateNamedPipe and here: no completion is
      // queued for that, so queue one.
      PostQueuedCompletionStatus(g.port, 0, kKeyIo, &c->ov);
    } else if (e == ERROR_NO_DATA) {
      // A client came and went already: let the completion handler close it.
      PostQueuedCompletionStatus(g.port, 0, kKeyIo, &c->ov);
    } else if (e != ERROR_IO_PENDING) {
      LogLine("cannot wait for a client (error %lu)", e);
    }
  }
  return true;
}

void KeepListening() {
  for (int attempt = 0; attempt < 50 && !NewInstance(); ++attempt) {
    {
      std::lock_guard<std::mutex> hold(g.lock);
      if (g.stopping) return;
    }
    LogLine("cannot create another pipe instance (error %lu), retrying", GetLastError());
    Sleep(100);
  }
}

bool Read(Connection* c, void* into, uint32_t length) {
  c->ov = OVERLAPPED{};
  if (ReadFile(c->pipe, into, length, nullptr, &c->ov) || GetLastError() == ERROR_IO_PENDING)
    return true;
  return false;
}

void ReadOrClose(Connection* c, void* into, uint32_t length) {
  if (!Read(c, into, length)) Close(c);
}

void Dispatch(Connection* c);
void StartWrite(Connection* c, Frame frame);

void CALLBACK DelayOver(void* connection, BOOLEAN) {
  PostQueuedCompletionStatus(g.port, 0, kKeyDispatch, &static_cast<Connection*>(connection)->ov);
}

void OnRequestRead(Connection* c) {
  c->state = State::Handling;
  if (c->dropping) {
    StartWrite(c, RefusalReply(c->function, c->refusal));
    return;
  }
  const ServiceOptions& o = *g.options;
  if (o.dropAfterRequest.Has(c->function)) {
    LogLine("#%u fn %d: request read, connection dropped (--drop-after-request)", c->id,
            c->function);
    Close(c);
    return;
  }
  const uint32_t delay = o.DelayFor(c->function);
  if (delay == 0) {
    Dispatch(c);
    return;
  }
  const bool timed =
      CreateTimerQueueTimer(&c->timer, nullptr, DelayOver, c, delay, 0, WT_EXECUTEONLYONCE);
  if (!timed) Dispatch(c);
}

void PostReply(Connection* c, Frame frame) {
  auto* pending = new PendingReply{c, std::move(frame)};
  if (!PostQueuedCompletionStatus(g.port, 0, reinterpret_cast<ULONG_PTR>(pending), nullptr))
    delete pending;
}

void Dispatch(Connection* c) {
  const int32_t function = c->function;
  const uint32_t id = c->id;
  // The body goes with the request: the connection may be gone once the
  // reply is out, and the bytes are given back when the handler is done.
  std::vector<uint8_t> body;
  body.swap(c->body);
  BudgetHold held = std::move(c->bodyHeld);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  try {
    HandleRequest(id, function, body, [c, answered](Frame frame) {
      answered->store(true);
      PostReply(c, std::move(frame));
    });
  } catch (const std::exception& e) {
    // Out of memory beyond the budget's reckoning: the request is refused, the service goes on.
    LogLine("#%u fn %d: %s -> refused (busy)", id, function, e.what());
    if (!answered->exchange(true)) PostReply(c, RefusalReply(function, Refusal::OverBudget));
  }
}

// The next read of the body: into the buffer, grown as it fills, or to the drop.
void ReadBody(Connection* c) {
  const uint32_t left = c->announced - c->got;
  if (!c->dropping && c->got == c->body.size()) {
    const uint32_t next = std::min(c->announced, std::max(kFirstBodyPiece, c->got * 2));
    if (c->bodyHeld.GrowTo(next)) {
      // Exactly what the budget counts: resize alone may double the capacity.
      c->body.reserve(next);
      c->body.resize(next);
    } else {
      LogLine("#%u fn %d: a request body of %u bytes would take the service past its memory "
              "budget (%zu of %zu MiB held): read and dropped, answered busy",
              c->id, c->function, c->announced, g.options->budget->held() >> 20,
              g.options->budget->limit() >> 20);
      c->dropping = true;
      c->refusal = Refusal::OverBudget;
      std::vector<uint8_t>().swap(c->body);
      c->bodyHeld.Release();
    }
  }
  if (c->dropping) {
    ReadOrClose(c, g_dropped, std::min<uint32_t>(left, sizeof(g_dropped)));
  } else {
    ReadOrClose(c, c->body.data() + c->got, static_cast<uint32_t>(c->body.size()) - c->got);
  }
}

void StartWrite(Connection* c, Frame frame) {
  const ServiceOptions& o = *g.options;
  const int32_t f = c->function;
  c->reply = std::move(frame);
  c->replyHeld.ForceTo(c->reply.size());
  c->sendLength = static_cast<uint32_t>(c->reply.size());
  c->closeWhenRead = false;
  if (o.shortReply.Has(f)) {
    c->reply = ShortenedReply(c->reply);
    c->sendLength = static_cast<uint32_t>(c->reply.size());
    LogLine("#%u fn %d: reply cut to %u body bytes (--short-reply)", c->id, f, c->sendLength - 8);
  }
  if (o.overlongHeader.Has(f)) {
    c->reply = OverlongReply(c->reply, kOverlongExtra);
    c->closeWhenRead = true;
    LogLine("#%u fn %d: header announces %u bytes more than are sent (--overlong-header)", c->id, f,
            kOverlongExtra);
  }
  if (o.dropMidReply.Has(f)) {
    const uint32_t bodyLength = c->sendLength - static_cast<uint32_t>(kFrameHeaderSize);
    c->sendLength = static_cast<uint32_t>(kFrameHeaderSize) + bodyLength / 2;
    c->closeWhenRead = true;
    LogLine("#%u fn %d: connection dropped after %u of %u body bytes (--drop-mid-reply)", c->id, f,
            bodyLength / 2, bodyLength);
  }
  c->state = State::Writing;
  c->ov = OVERLAPPED{};
  // The whole frame in one write: every read of the client is then filled
  // completely, whatever pieces it reads in.
  if (!WriteFile(c->pipe, c->reply.data(), c->sendLength, nullptr, &c->ov) &&
      GetLastError() != ERROR_IO_PENDING) {
    Close(c);
  }
}

DWORD WINAPI FlushAndClose(void* argument) {
  auto* c = static_cast<Connection*>(argument);
  // Returns once the client has read every byte written; closing before that
  // could take bytes from it that were sent.
  FlushFileBuffers(c->pipe);
  Close(c);
  return 0;
}

void OnIo(Connection* c, bool ok, DWORD bytes) {
  const DWORD error = ok ? 0 : GetLastError();
  switch (c->state) {
    case State::Connecting:
      KeepListening();
      if (!ok && error != ERROR_PIPE_CONNECTED) {
        Close(c);  // ERROR_NO_DATA: the client already left; or we are stopping
        return;
      }
      {
        std::lock_guard<std::mutex> hold(g.lock);
        c->id = g.nextId++;
      }
      c->state = State::Header;
      ReadOrClose(c, c->header, sizeof(c->header));
      return;
    case State::Header:
      if (!ok || bytes == 0) break;
      c->got += bytes;
      if (c->got < kFrameHeaderSize) {
        ReadOrClose(c, c->header + c->got, static_cast<uint32_t>(kFrameHeaderSize) - c->got);
        return;
      }
      {
        const FrameHeader h = DecodeFrameHeader(c->header);
        c->function = h.function;
        if (h.length > kMaxRequestBody) {
          LogLine("#%u fn %d: request body of %u bytes refused (more than %u), connection closed",
                  c->id, h.function, h.length, kMaxRequestBody);
          break;
        }
        c->announced = h.length;
        c->got = 0;
        if (h.length == 0) {
          OnRequestRead(c);
          return;
        }
        const uint32_t limit = RequestBodyLimit(h.function);
        if (h.length > limit) {
          LogLine("#%u fn %d: request body of %u bytes is longer than function %d takes (%u): "
                  "read and dropped, refused",
                  c->id, h.function, h.length, h.function, limit);
          c->dropping = true;
          c->refusal = Refusal::TooLong;
        }
        c->state = State::Body;
        ReadBody(c);
      }
      return;
    case State::Body:
      if (!ok || bytes == 0) break;
      c->got += bytes;
      if (c->got < c->announced) {
        ReadBody(c);
        return;
      }
      OnRequestRead(c);
      return;
    case State::Writing:
      if (!ok) break;
      if (c->closeWhenRead) {
        c->state = State::Flushing;
        if (!QueueUserWorkItem(FlushAndClose, c, WT_EXECUTELONGFUNCTION)) break;
        return;
      }
      // Keep the server end open until the client closes its end, so that the
      // whole reply is there for it to read.
      c->state = State::Draining;
      ReadOrClose(c, c->drain, sizeof(c->drain));
      return;
    case State::Draining:
      if (!ok) break;
      ReadOrClose(c, c->drain, sizeof(c->drain));
      return;
    case State::Handling:
    case State::Flushing:
      return;
  }
  Close(c);
}

void Worker() {
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(g.port, &bytes, &key, &ov, INFINITE);
    if (key == kKeyQuit) return;
    if (key == kKeyIo && ov != nullptr) {
      Connection* c = ConnectionOf(ov);
      try {
        OnIo(c, ok != FALSE, bytes);
      } catch (const std::exception& e) {
        // A buffer the heap could not give, beyond the budget's reckoning:
        // this connection goes, the service stays.
        LogLine("#%u fn %d: %s, connection closed", c->id, c->function, e.what());
        Close(c);
      }
    } else if (key == kKeyDispatch && ov != nullptr) {
      Connection* c = ConnectionOf(ov);
      DeleteTimerQueueTimer(nullptr, c->timer, nullptr);
      c->timer = nullptr;
      Dispatch(c);
    } else if (key > kKeyQuit) {
      auto* pending = reinterpret_cast<PendingReply*>(key);
      try {
        StartWrite(pending->connection, std::move(pending->frame));
      } catch (const std::exception& e) {
        LogLine("#%u: reply not sent: %s, connection closed", pending->connection->id, e.what());
        Close(pending->connection);
      }
      delete pending;
    }
  }
}

}  // namespace

bool StartPipeServer(const ServiceOptions& options, const char* pipeName) {
  g.options = &options;
  g.name = pipeName;
  g.port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, kThreads);
  if (g.port == nullptr) return false;
  if (options.busyMs != 0) {
    // Every instance busy: the one instance there is has a client, ourselves,
    // until the time is over. Hosts meanwhile see ERROR_PIPE_BUSY and wait.
    HANDLE busy =
        CreateNamedPipeA(pipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, kPipeMode,
                         PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, nullptr);
    if (busy == INVALID_HANDLE_VALUE) return false;
    HANDLE self =
        CreateFileA(pipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    g.firstInstance = false;
    const uint32_t ms = options.busyMs;
    std::thread([busy, self, ms] {
      Sleep(ms);
      LogLine("busy time of %u ms over, serving", ms);
      KeepListening();
      if (self != INVALID_HANDLE_VALUE) CloseHandle(self);
      CloseHandle(busy);
    }).detach();
  } else if (!NewInstance()) {
    return false;
  }
  for (int i = 0; i < kThreads; ++i) g.threads.emplace_back(Worker);
  return true;
}

// Waits (bounded) until no connection is in one of the states `moving` says.
template <typename Moving>
void AwaitConnections(DWORD boundMs, Moving moving) {
  const DWORD deadline = GetTickCount() + boundMs;
  for (;;) {
    bool busy = false;
    {
      std::lock_guard<std::mutex> hold(g.lock);
      for (Connection* c : g.live) busy = busy || moving(c->state);
    }
    if (!busy || static_cast<int32_t>(deadline - GetTickCount()) <= 0) return;
    Sleep(10);
  }
}

void StopPipeServer() {
  {
    std::lock_guard<std::mutex> hold(g.lock);
    g.stopping = true;
  }
  // Replies on their way (cancelled downloads' included) go out first.
  AwaitConnections(2000, [](State s) { return s == State::Writing || s == State::Flushing; });
  // Then every read still waiting for a client (the listener's connect too)
  // is cancelled; its completion closes the connection. Held replies
  // (--hang-wait) are given up below.
  {
    std::lock_guard<std::mutex> hold(g.lock);
    for (Connection* c : g.live) {
      if (c->state != State::Handling && c->state != State::Flushing) CancelIoEx(c->pipe, &c->ov);
    }
  }
  AwaitConnections(1000, [](State s) { return s != State::Handling && s != State::Flushing; });
  for (size_t i = 0; i < g.threads.size(); ++i)
    PostQueuedCompletionStatus(g.port, 0, kKeyQuit, nullptr);
  for (std::thread& t : g.threads) t.join();
  std::lock_guard<std::mutex> hold(g.lock);
  for (Connection* c : g.live) {
    // A flushing one belongs to its pool thread until the process ends.
    if (c->state != State::Flushing) CloseHandle(c->pipe);
  }
}

}  // namespace zxservice
