// The pipe server's state machine. Each connection goes Connecting, Header,
// Body, Handling (its handler has the request), Writing, then Draining until
// the client closes, or Flushing (a reply to close once read). All I/O
// completes through one port; a completion key says what came: a pipe's
// I/O, a reply, a task, or the end.
#include "pipe_server/pipe_server.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "win32/guards.h"
#include "wire/frame.h"

#include <sddl.h>

namespace zxpipe {
namespace {

// A body buffer starts at this size (or the announced length, when less) and
// doubles as the bytes fill it.
constexpr uint32_t kFirstBodyPiece = 4096;
// Where dropped body bytes are read to: shared, as nobody looks at them.
uint8_t g_dropped[64 * 1024];

enum : ULONG_PTR { kKeyIo = 1, kKeyReply = 2, kKeyTask = 3, kKeyQuit = 4 };

enum class Phase { Connecting, Header, Body, Handling, Writing, Flushing, Draining };

}  // namespace

// What a ClientIdentity reads the user through: the connection's pipe while
// it is open.
struct ClientIdentity::Lookup {
  std::mutex lock;
  HANDLE pipe = INVALID_HANDLE_VALUE;  // INVALID_HANDLE_VALUE once the connection closed
  bool read = false;
  std::string user;
};

struct Server::Connection {
  OVERLAPPED ov{};  // first: a completion hands back its address, which is the connection's
  Server::State* server = nullptr;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  Phase phase = Phase::Connecting;
  std::unique_ptr<Session> session;
  Request request;
  uint8_t header[kFrameHeaderSize]{};
  uint32_t got = 0;
  std::vector<uint8_t> body;
  bool dropping = false;  // the body is read and dropped
  Reply reply;
  uint8_t drain[64]{};
  std::shared_ptr<ClientIdentity::Lookup> identity;  // with identifyClients
};

namespace {

using Connection = Server::Connection;

// The connection whose OVERLAPPED completed: its first member.
Connection* ConnectionOf(OVERLAPPED* ov) { return reinterpret_cast<Connection*>(ov); }

// The user a token stands for, as a SID string; empty when it cannot be read.
std::string UserOf(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::string();
  std::vector<uint8_t> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::string();
  ScopedLocalBlock<char> text;
  if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid,
                              text.Receive())) {
    return std::string();
  }
  return text.get();
}

// The user of the client of `pipe`, from its token, which this thread takes
// on for a moment (the server may do so once it has read from the pipe).
std::string ClientUser(HANDLE pipe) {
  if (!ImpersonateNamedPipeClient(pipe)) return std::string();
  HANDLE token = nullptr;
  const bool opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) != 0;
  RevertToSelf();
  if (!opened) return std::string();
  const ScopedHandle held(token);
  return UserOf(held.get());
}

// Once the header has come: who the client is.
void Identify(Connection* c) {
  ULONG processId = 0;
  if (GetNamedPipeClientProcessId(c->pipe, &processId)) c->request.client.processId = processId;
  c->identity = std::make_shared<ClientIdentity::Lookup>();
  c->identity->pipe = c->pipe;
  c->request.client.lookup = c->identity;
}

struct PendingReply {
  Connection* connection;
  Reply reply;
};

struct Task {
  std::function<void()> run;
};

}  // namespace

struct Server::State {
  Handler* handler = nullptr;
  ServerOptions options;
  HANDLE port = nullptr;
  std::vector<std::thread> threads;
  std::mutex lock;
  std::set<Connection*> live;
  uint32_t nextId = 1;
  bool stopping = false;
  bool firstInstance = true;

  void Note(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3))) {
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    handler->Log(line);
  }

  // Closes the connection's pipe: its client's user can no longer be read.
  static void ClosePipe(Connection* c) {
    if (c->identity) {
      std::lock_guard<std::mutex> hold(c->identity->lock);
      c->identity->pipe = INVALID_HANDLE_VALUE;
    }
    CloseHandle(c->pipe);
    c->pipe = INVALID_HANDLE_VALUE;
  }

  void Close(Connection* c) {
    // The session first: it may hold what refers to the connection (a timer).
    c->session.reset();
    ClosePipe(c);
    {
      std::lock_guard<std::mutex> hold(lock);
      live.erase(c);
    }
    delete c;
  }

  // A fresh instance waiting for a client. False when none can be made.
  bool NewInstance() {
    std::lock_guard<std::mutex> hold(lock);
    if (stopping) return false;
    DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (firstInstance) mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    ScopedHandle instance(CreateNamedPipeA(options.pipeName.c_str(), mode, kPipeMode,
                                           PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0,
                                           nullptr));
    if (!instance.valid()) return false;
    firstInstance = false;
    if (CreateIoCompletionPort(instance.get(), port, kKeyIo, 0) == nullptr) return false;
    auto* c = new Connection;
    c->server = this;
    c->pipe = instance.Take();
    c->session = handler->NewSession();
    live.insert(c);
    if (!ConnectNamedPipe(c->pipe, &c->ov)) {
      const DWORD e = GetLastError();
      if (e == ERROR_PIPE_CONNECTED || e == ERROR_NO_DATA) {
        // The client came between CreateNamedPipe and here (and may have gone
        // already): no completion is queued for that, so queue one; a client
        // that left fails its first read and is closed.
        PostQueuedCompletionStatus(port, 0, kKeyIo, &c->ov);
      } else if (e != ERROR_IO_PENDING) {
        Note("cannot wait for a client (error %lu)", e);
      }
    }
    return true;
  }

  void KeepListening() {
    for (int attempt = 0; attempt < 50 && !NewInstance(); ++attempt) {
      {
        std::lock_guard<std::mutex> hold(lock);
        if (stopping) return;
      }
      Note("cannot create another pipe instance (error %lu), retrying", GetLastError());
      Sleep(100);
    }
  }

  bool Read(Connection* c, void* into, uint32_t length) {
    c->ov = OVERLAPPED{};
    return ReadFile(c->pipe, into, length, nullptr, &c->ov) || GetLastError() == ERROR_IO_PENDING;
  }

  void ReadOrClose(Connection* c, void* into, uint32_t length) {
    if (!Read(c, into, length)) Close(c);
  }

  void PostReply(Connection* c, Reply reply) {
    auto* pending = new PendingReply{c, std::move(reply)};
    if (!PostQueuedCompletionStatus(port, 0, kKeyReply, reinterpret_cast<OVERLAPPED*>(pending)))
      delete pending;
  }

  void OnRequestRead(Connection* c) {
    c->phase = Phase::Handling;
    // The body goes with the request: the handler may keep it past the
    // connection's end.
    std::vector<uint8_t> body;
    body.swap(c->body);
    State* self = this;
    handler->OnRequest(c->session.get(), c->request, std::move(body), c->dropping,
                       [self, c](Reply reply) { self->PostReply(c, std::move(reply)); });
  }

  // The next read of the body: into the buffer, grown as it fills, or to the drop.
  void ReadBody(Connection* c) {
    const uint32_t announced = c->request.length;
    const uint32_t left = announced - c->got;
    if (!c->dropping && c->got == c->body.size()) {
      const uint32_t next = std::min(announced, std::max(kFirstBodyPiece, c->got * 2));
      if (handler->GrowBody(c->session.get(), c->request, next)) {
        // Exactly what the handler counts: resize alone may double the capacity.
        c->body.reserve(next);
        c->body.resize(next);
      } else {
        c->dropping = true;
        std::vector<uint8_t>().swap(c->body);
      }
    }
    if (c->dropping) {
      ReadOrClose(c, g_dropped, std::min<uint32_t>(left, sizeof(g_dropped)));
    } else {
      ReadOrClose(c, c->body.data() + c->got, static_cast<uint32_t>(c->body.size()) - c->got);
    }
  }

  void StartWrite(Connection* c, Reply reply) {
    if (reply.drop) {
      Close(c);
      return;
    }
    c->reply = std::move(reply);
    c->reply.sendLength = std::min(c->reply.sendLength, c->reply.size());
    handler->OnReply(c->session.get(), c->request, c->reply);
    if (c->reply.drop) {
      Close(c);
      return;
    }
    c->phase = Phase::Writing;
    c->ov = OVERLAPPED{};
    if (!WriteFile(c->pipe, c->reply.data(), static_cast<DWORD>(c->reply.sendLength), nullptr,
                   &c->ov) &&
        GetLastError() != ERROR_IO_PENDING) {
      Close(c);
    }
  }

  static DWORD WINAPI FlushAndClose(void* argument) {
    auto* c = static_cast<Connection*>(argument);
    // Returns once the client has read every byte written; closing before
    // that could take bytes from it that were sent.
    FlushFileBuffers(c->pipe);
    c->server->Close(c);
    return 0;
  }

  void OnIo(Connection* c, bool ok, DWORD bytes) {
    const DWORD error = ok ? 0 : GetLastError();
    switch (c->phase) {
      case Phase::Connecting:
        KeepListening();
        if (!ok && error != ERROR_PIPE_CONNECTED) {
          Close(c);  // ERROR_NO_DATA: the client already left; or we are stopping
          return;
        }
        {
          std::lock_guard<std::mutex> hold(lock);
          c->request.id = nextId++;
        }
        c->phase = Phase::Header;
        ReadOrClose(c, c->header, sizeof(c->header));
        return;
      case Phase::Header:
        if (!ok || bytes == 0) break;
        c->got += bytes;
        if (c->got < kFrameHeaderSize) {
          ReadOrClose(c, c->header + c->got, static_cast<uint32_t>(kFrameHeaderSize) - c->got);
          return;
        }
        {
          if (options.identifyClients) Identify(c);
          const FrameHeader h = DecodeFrameHeader(c->header);
          c->request.function = h.function;
          c->request.length = h.length;
          const Handler::Body verdict = handler->OnHeader(c->session.get(), c->request);
          if (verdict == Handler::Body::Close) break;
          c->dropping = verdict == Handler::Body::Drop;
          c->got = 0;
          if (h.length == 0) {
            OnRequestRead(c);
            return;
          }
          c->phase = Phase::Body;
          ReadBody(c);
        }
        return;
      case Phase::Body:
        if (!ok || bytes == 0) break;
        c->got += bytes;
        if (c->got < c->request.length) {
          ReadBody(c);
          return;
        }
        OnRequestRead(c);
        return;
      case Phase::Writing:
        if (!ok) break;
        handler->OnWritten(c->session.get(), c->request);
        if (c->reply.closeWhenRead) {
          c->phase = Phase::Flushing;
          if (!QueueUserWorkItem(FlushAndClose, c, WT_EXECUTELONGFUNCTION)) break;
          return;
        }
        // Keep the server end open until the client closes its end, so that
        // the whole reply is there for it to read.
        c->phase = Phase::Draining;
        ReadOrClose(c, c->drain, sizeof(c->drain));
        return;
      case Phase::Draining:
        if (!ok) break;
        ReadOrClose(c, c->drain, sizeof(c->drain));
        return;
      case Phase::Handling:
      case Phase::Flushing:
        return;
    }
    Close(c);
  }

  void Worker() {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &ov, INFINITE);
      if (key == kKeyQuit) return;
      if (ov == nullptr) continue;
      if (key == kKeyIo) {
        Connection* c = ConnectionOf(ov);
        try {
          OnIo(c, ok != FALSE, bytes);
        } catch (const std::exception& e) {
          // A buffer the heap could not give, beyond the handler's reckoning:
          // this connection goes, the server stays.
          Note("#%u fn %d: %s, connection closed", c->request.id, c->request.function, e.what());
          Close(c);
        }
      } else if (key == kKeyReply) {
        auto* pending = reinterpret_cast<PendingReply*>(ov);
        try {
          StartWrite(pending->connection, std::move(pending->reply));
        } catch (const std::exception& e) {
          Note("#%u: reply not sent: %s, connection closed", pending->connection->request.id,
               e.what());
          Close(pending->connection);
        }
        delete pending;
      } else if (key == kKeyTask) {
        std::unique_ptr<Task> task(reinterpret_cast<Task*>(ov));
        task->run();
      }
    }
  }

  // Waits (bounded) until no connection is in a phase `moving` says.
  template <typename Moving>
  void AwaitConnections(DWORD boundMs, Moving moving) {
    const DWORD deadline = GetTickCount() + boundMs;
    for (;;) {
      bool busy = false;
      {
        std::lock_guard<std::mutex> hold(lock);
        for (Connection* c : live) busy = busy || moving(c->phase);
      }
      if (!busy || static_cast<int32_t>(deadline - GetTickCount()) <= 0) return;
      Sleep(10);
    }
  }
};

std::string ClientIdentity::User() const {
  if (!lookup) return std::string();
  std::lock_guard<std::mutex> hold(lookup->lock);
  if (!lookup->read && lookup->pipe != INVALID_HANDLE_VALUE) {
    lookup->read = true;
    lookup->user = ClientUser(lookup->pipe);
  }
  return lookup->user;
}

Reply Reply::Of(std::vector<uint8_t> frame) {
  Reply r;
  r.frame = std::move(frame);
  return r;
}

Reply Reply::Shared(std::shared_ptr<const std::vector<uint8_t>> frame) {
  Reply r;
  r.shared = std::move(frame);
  return r;
}

Reply Reply::Drop() {
  Reply r;
  r.drop = true;
  return r;
}

Server::Server(Handler& handler) : state_(new State) { state_->handler = &handler; }

Server::~Server() {
  Stop();
  // The operations the closes aborted complete through the port shortly;
  // after them no record is written to any more.
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    if (state_->port == nullptr) break;
    const BOOL ok = GetQueuedCompletionStatus(state_->port, &bytes, &key, &ov, 200);
    if (!ok && ov == nullptr) break;
    if (key == kKeyReply) delete reinterpret_cast<PendingReply*>(ov);
    if (key == kKeyTask) delete reinterpret_cast<Task*>(ov);
  }
  for (Connection* c : state_->live) {
    // A flushing one belongs to its pool thread until the process ends.
    if (c->phase != Phase::Flushing) delete c;
  }
  if (state_->port != nullptr) CloseHandle(state_->port);
  delete state_;
}

bool Server::Start(const ServerOptions& options) {
  State& s = *state_;
  s.options = options;
  s.firstInstance = options.firstInstance;
  s.port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0,
                                  static_cast<DWORD>(options.threads));
  if (s.port == nullptr) return false;
  if (options.listenAtStart) {
    for (int i = 0; i < options.listeners; ++i) {
      if (!s.NewInstance()) return false;
    }
  }
  State* self = state_;
  for (int i = 0; i < options.threads; ++i) s.threads.emplace_back([self] { self->Worker(); });
  return true;
}

void Server::Listen() { state_->KeepListening(); }

bool Server::Post(std::function<void()> task) {
  auto* t = new Task{std::move(task)};
  if (PostQueuedCompletionStatus(state_->port, 0, kKeyTask, reinterpret_cast<OVERLAPPED*>(t)))
    return true;
  delete t;
  return false;
}

void Server::Stop() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.stopping) return;
    s.stopping = true;
  }
  if (s.port == nullptr) return;
  if (s.threads.empty()) {
    // Start failed half-way: nothing moves, the pipes are only closed.
    std::lock_guard<std::mutex> hold(s.lock);
    for (Connection* c : s.live) State::ClosePipe(c);
    return;
  }
  // Replies on their way go out first.
  s.AwaitConnections(2000, [](Phase p) { return p == Phase::Writing || p == Phase::Flushing; });
  // Then every read still waiting for a client (the listener's connect too)
  // is cancelled; its completion closes the connection. Connections waiting
  // for their answer are given up below.
  {
    std::lock_guard<std::mutex> hold(s.lock);
    for (Connection* c : s.live) {
      if (c->phase != Phase::Handling && c->phase != Phase::Flushing) CancelIoEx(c->pipe, &c->ov);
    }
  }
  s.AwaitConnections(1000, [](Phase p) { return p != Phase::Handling && p != Phase::Flushing; });
  for (size_t i = 0; i < s.threads.size(); ++i)
    PostQueuedCompletionStatus(s.port, 0, kKeyQuit, nullptr);
  for (std::thread& t : s.threads) t.join();
  s.threads.clear();
  std::lock_guard<std::mutex> hold(s.lock);
  for (Connection* c : s.live) {
    if (c->phase != Phase::Flushing) State::ClosePipe(c);
  }
}

}  // namespace zxpipe
