#include "rig/fake_service.h"

#include <cstring>

#include "wire/frame.h"

namespace rig {

namespace {

// How long the destructor waits for the service's threads in all. A thread
// still running after that (a client that never reads what it asked for)
// is left behind together with the state it uses.
constexpr DWORD kJoinBoundMs = 10000;
constexpr DWORD kPipeBufferSize = 4096;

HANDLE CreateInstance(const std::string& name) {
  return CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                          PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, nullptr);
}

// Overlapped I/O on one server end that gives up when `stop` is signalled.
class PipeIo {
 public:
  PipeIo(HANDLE pipe, HANDLE stop)
      : pipe_(pipe), stop_(stop), event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeIo() {
    if (event_ != nullptr) CloseHandle(event_);
  }
  PipeIo(const PipeIo&) = delete;
  PipeIo& operator=(const PipeIo&) = delete;

  // One read or write; false on failure or stop, else *done bytes moved.
  bool Transfer(bool write, void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (event_ == nullptr) return false;
    OVERLAPPED ov;
    memset(&ov, 0, sizeof(ov));
    ov.hEvent = event_;
    ResetEvent(event_);
    const BOOL ok = write ? WriteFile(pipe_, buffer, size, nullptr, &ov)
                          : ReadFile(pipe_, buffer, size, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
    const HANDLE waits[2] = {event_, stop_};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      // The OVERLAPPED and the buffer must outlive the operation.
      CancelIo(pipe_);
      DWORD ignored;
      GetOverlappedResult(pipe_, &ov, &ignored, TRUE);
      return false;
    }
    return GetOverlappedResult(pipe_, &ov, done, FALSE) != FALSE;
  }

  // Reads until `size` bytes came; *got says how many did.
  bool ReadAll(uint8_t* buffer, size_t size, size_t* got) {
    *got = 0;
    while (*got < size) {
      const size_t want = size - *got < 65536 ? size - *got : 65536;
      DWORD n = 0;
      if (!Transfer(false, buffer + *got, static_cast<DWORD>(want), &n) || n == 0) return false;
      *got += n;
    }
    return true;
  }

  bool WriteAll(const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      DWORD n = 0;
      if (!Transfer(true, const_cast<uint8_t*>(bytes.data()) + sent,
                    static_cast<DWORD>(bytes.size() - sent), &n) ||
          n == 0) {
        return false;
      }
      sent += n;
    }
    return true;
  }

  // Until the client closes its end (or the service stops).
  void AwaitClientClose() {
    uint8_t sink[256];
    DWORD n = 0;
    while (Transfer(false, sink, sizeof(sink), &n)) {
    }
  }

 private:
  HANDLE pipe_;
  HANDLE stop_;
  HANDLE event_;
};

std::vector<uint8_t> HeaderBytes(int32_t function, uint32_t length) {
  std::vector<uint8_t> header(kFrameHeaderSize);
  EncodeFrameHeader(FrameHeader{function, length}, header.data());
  return header;
}

}  // namespace

struct FakeService::State {
  std::string name;
  HANDLE stop = nullptr;       // manual reset: the service is going away
  HANDLE notBusy = nullptr;    // manual reset: signalled while not busy
  HANDLE listener = nullptr;
  HANDLE firstInstance = INVALID_HANDLE_VALUE;
  // Manual reset: the listener's wait for a client. Set by a client's
  // connection; reset only after that connection is counted in `serving`.
  HANDLE connected = nullptr;

  CRITICAL_SECTION lock;       // everything below
  CONDITION_VARIABLE arrived;
  std::vector<Request> requests;
  std::vector<HANDLE> threads;
  size_t serving = 0;          // connections whose Serve has not returned
  // The listener waits in ConnectNamedPipe with nothing to hand on. False
  // in between: a client may then have connected already, unnoticed.
  bool awaitingClient = false;
  bool instanceListening = false;
  bool busy = false;
  HANDLE next = INVALID_HANDLE_VALUE;  // made by EndBusy for the listener
  HANDLE occupier = INVALID_HANDLE_VALUE;

  CRITICAL_SECTION responderLock;
  Responder responder;

  State() {
    InitializeCriticalSection(&lock);
    InitializeCriticalSection(&responderLock);
    InitializeConditionVariable(&arrived);
  }
  ~State() {
    DeleteCriticalSection(&responderLock);
    DeleteCriticalSection(&lock);
    if (stop != nullptr) CloseHandle(stop);
    if (notBusy != nullptr) CloseHandle(notBusy);
    if (listener != nullptr) CloseHandle(listener);
    if (connected != nullptr) CloseHandle(connected);
  }

  void Record(const Request& request) {
    EnterCriticalSection(&lock);
    requests.push_back(request);
    LeaveCriticalSection(&lock);
    WakeAllConditionVariable(&arrived);
  }

  Reply Respond(const Request& request) {
    EnterCriticalSection(&responderLock);
    Reply reply = responder ? responder(request) : Reply::Normal(Le32s({0}));
    LeaveCriticalSection(&responderLock);
    return reply;
  }

  void Serve(HANDLE pipe);
  void Listen();
  void StartConnection(HANDLE pipe);

  struct Connection {
    State* state;
    HANDLE pipe;
  };
  static DWORD WINAPI ConnectionMain(void* p) {
    Connection* c = static_cast<Connection*>(p);
    State* state = c->state;
    state->Serve(c->pipe);
    delete c;
    EnterCriticalSection(&state->lock);
    --state->serving;
    LeaveCriticalSection(&state->lock);
    WakeAllConditionVariable(&state->arrived);
    return 0;
  }
  static DWORD WINAPI ListenerMain(void* p) {
    static_cast<State*>(p)->Listen();
    return 0;
  }
};

void FakeService::State::Serve(HANDLE pipe) {
  PipeIo io(pipe, stop);
  uint8_t header[kFrameHeaderSize];
  size_t got = 0;
  if (io.ReadAll(header, sizeof(header), &got)) {
    Request request;
    const FrameHeader decoded = DecodeFrameHeader(header);
    request.function = decoded.function;
    request.announcedLength = decoded.length;
    // Grown as the bytes come: the announced length is the client's word only.
    bool whole = true;
    uint8_t piece[65536];
    while (whole && request.body.size() < request.announcedLength) {
      const size_t left = request.announcedLength - request.body.size();
      whole = io.ReadAll(piece, left < sizeof(piece) ? left : sizeof(piece), &got);
      request.body.insert(request.body.end(), piece, piece + got);
    }
    Record(request);
    if (whole) {
      const Reply reply = Respond(request);
      bool go = true;
      if (reply.holdUntil != nullptr) {
        const HANDLE waits[2] = {reply.holdUntil, stop};
        go = WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0;
      }
      if (go) {
        std::vector<uint8_t> out;
        switch (reply.kind) {
          case Reply::Kind::Normal:
          case Reply::Kind::Excess:
            // Excess: the unread rest fails the write once the client has gone.
            out = HeaderBytes(request.function, reply.kind == Reply::Kind::Normal
                                                    ? static_cast<uint32_t>(reply.body.size())
                                                    : reply.announced);
            if (reply.kind == Reply::Kind::Normal && reply.bodyHoldUntil != nullptr) {
              const HANDLE bodyWaits[2] = {reply.bodyHoldUntil, stop};
              if (!io.WriteAll(out) ||
                  WaitForMultipleObjects(2, bodyWaits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                break;
              }
              out.clear();
            }
            Append(&out, reply.body);
            if (io.WriteAll(out)) io.AwaitClientClose();
            break;
          case Reply::Kind::Truncated:
            out = HeaderBytes(request.function, reply.announced);
            Append(&out, reply.body);
            // Close only once the client has taken all of it.
            if (io.WriteAll(out)) FlushFileBuffers(pipe);
            break;
          case Reply::Kind::HeaderShort:
            out = HeaderBytes(request.function, static_cast<uint32_t>(reply.body.size()));
            out.resize(reply.announced < kFrameHeaderSize ? reply.announced : kFrameHeaderSize - 1);
            if (io.WriteAll(out)) FlushFileBuffers(pipe);
            break;
          case Reply::Kind::CloseAfterRequest:
            break;
        }
      }
    }
  }
  CloseHandle(pipe);
}

void FakeService::State::StartConnection(HANDLE pipe) {
  auto* connection = new Connection{this, pipe};
  EnterCriticalSection(&lock);
  ++serving;
  LeaveCriticalSection(&lock);
  const HANDLE thread = CreateThread(nullptr, 0, &ConnectionMain, connection, 0, nullptr);
  if (thread == nullptr) {
    CloseHandle(pipe);
    delete connection;
    EnterCriticalSection(&lock);
    --serving;
    LeaveCriticalSection(&lock);
    return;
  }
  EnterCriticalSection(&lock);
  threads.push_back(thread);
  LeaveCriticalSection(&lock);
}

void FakeService::State::Listen() {
  HANDLE instance = firstInstance;
  while (instance != INVALID_HANDLE_VALUE && connected != nullptr) {
    OVERLAPPED ov;
    memset(&ov, 0, sizeof(ov));
    ov.hEvent = connected;
    ResetEvent(connected);
    BOOL ok = ConnectNamedPipe(instance, &ov);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && error == ERROR_IO_PENDING) {
      EnterCriticalSection(&lock);
      awaitingClient = true;
      LeaveCriticalSection(&lock);
      const HANDLE waits[2] = {connected, stop};
      const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      EnterCriticalSection(&lock);
      awaitingClient = false;
      LeaveCriticalSection(&lock);
      if (woken != WAIT_OBJECT_0) {
        CancelIo(instance);
        DWORD ignored;
        GetOverlappedResult(instance, &ov, &ignored, TRUE);
        CloseHandle(instance);
        break;
      }
      DWORD ignored;
      ok = GetOverlappedResult(instance, &ov, &ignored, FALSE);
      error = ok ? ERROR_SUCCESS : GetLastError();
    }
    const HANDLE done = instance;

    // The next instance exists before the connected one is handed on (and
    // perhaps closed at once), so the pipe never vanishes between clients.
    // While busy none is made.
    EnterCriticalSection(&lock);
    instance = busy ? INVALID_HANDLE_VALUE : CreateInstance(name);
    instanceListening = instance != INVALID_HANDLE_VALUE;
    LeaveCriticalSection(&lock);

    // The client may have connected before ConnectNamedPipe (PIPE_CONNECTED)
    // or come and gone already (NO_DATA): both are connections like any.
    if (ok || error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
      StartConnection(done);
    } else {
      CloseHandle(done);
    }

    while (instance == INVALID_HANDLE_VALUE) {
      const HANDLE waits[2] = {notBusy, stop};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) break;
      EnterCriticalSection(&lock);
      if (!busy) {
        instance = next != INVALID_HANDLE_VALUE ? next : CreateInstance(name);
        next = INVALID_HANDLE_VALUE;
        instanceListening = instance != INVALID_HANDLE_VALUE;
      }
      LeaveCriticalSection(&lock);
    }
  }
}

FakeService::FakeService(const std::string& pipeName, Responder responder) : state_(new State) {
  state_->name = pipeName;
  state_->responder = std::move(responder);
  state_->stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  state_->notBusy = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  state_->connected = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The first instance exists before the constructor returns, so a client
  // started right after it finds the pipe.
  state_->firstInstance = CreateInstance(pipeName);
  if (state_->firstInstance == INVALID_HANDLE_VALUE) return;
  state_->instanceListening = true;
  state_->listener = CreateThread(nullptr, 0, &State::ListenerMain, state_, 0, nullptr);
  if (state_->listener == nullptr) {
    CloseHandle(state_->firstInstance);
    state_->firstInstance = INVALID_HANDLE_VALUE;
    state_->instanceListening = false;
  }
}

FakeService::~FakeService() {
  const DWORD deadline = GetTickCount() + kJoinBoundMs;
  auto remaining = [deadline]() -> DWORD {
    const DWORD now = GetTickCount();
    return static_cast<LONG>(deadline - now) > 0 ? deadline - now : 0;
  };
  SetEvent(state_->stop);
  bool allEnded = true;
  if (state_->listener != nullptr) {
    allEnded = WaitForSingleObject(state_->listener, remaining()) == WAIT_OBJECT_0;
  }
  EnterCriticalSection(&state_->lock);
  const HANDLE occupier = state_->occupier;
  state_->occupier = INVALID_HANDLE_VALUE;
  if (allEnded && state_->next != INVALID_HANDLE_VALUE) CloseHandle(state_->next);
  state_->next = INVALID_HANDLE_VALUE;
  const std::vector<HANDLE> threads = state_->threads;
  LeaveCriticalSection(&state_->lock);
  if (occupier != INVALID_HANDLE_VALUE) CloseHandle(occupier);
  for (HANDLE thread : threads) {
    if (WaitForSingleObject(thread, remaining()) != WAIT_OBJECT_0) allEnded = false;
  }
  if (!allEnded) return;  // a thread still uses the state: leave it to the process
  for (HANDLE thread : threads) CloseHandle(thread);
  delete state_;
}

bool FakeService::listening() const { return state_->listener != nullptr; }

void FakeService::SetResponder(Responder responder) {
  EnterCriticalSection(&state_->responderLock);
  state_->responder = std::move(responder);
  LeaveCriticalSection(&state_->responderLock);
}

std::vector<Request> FakeService::requests() const {
  EnterCriticalSection(&state_->lock);
  std::vector<Request> copy = state_->requests;
  LeaveCriticalSection(&state_->lock);
  return copy;
}

std::vector<Request> FakeService::TakeRequests() {
  std::vector<Request> taken;
  EnterCriticalSection(&state_->lock);
  taken.swap(state_->requests);
  LeaveCriticalSection(&state_->lock);
  return taken;
}

bool FakeService::WaitForRequests(size_t count, DWORD timeoutMs) const {
  const DWORD start = GetTickCount();
  EnterCriticalSection(&state_->lock);
  bool enough = state_->requests.size() >= count;
  while (!enough) {
    const DWORD spent = GetTickCount() - start;
    if (spent >= timeoutMs) break;
    SleepConditionVariableCS(&state_->arrived, &state_->lock, timeoutMs - spent);
    enough = state_->requests.size() >= count;
  }
  LeaveCriticalSection(&state_->lock);
  return enough;
}

bool FakeService::WaitIdle(DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  // Idle: nothing being served, and the listener waiting with no client
  // connected. Without the second half, a client that came and went at once
  // could still be on its way into `serving`.
  auto idleNow = [this] {
    return state_->serving == 0 && state_->awaitingClient &&
           WaitForSingleObject(state_->connected, 0) == WAIT_TIMEOUT;
  };
  EnterCriticalSection(&state_->lock);
  bool idle = idleNow();
  while (!idle) {
    const DWORD spent = GetTickCount() - start;
    if (spent >= timeoutMs) break;
    const DWORD left = timeoutMs - spent;
    SleepConditionVariableCS(&state_->arrived, &state_->lock, left < 5 ? left : 5);
    idle = idleNow();
  }
  std::vector<HANDLE> ended;
  if (idle) ended.swap(state_->threads);
  LeaveCriticalSection(&state_->lock);
  // Their Serve has returned; what is left of each thread is its exit.
  for (HANDLE thread : ended) {
    WaitForSingleObject(thread, timeoutMs);
    CloseHandle(thread);
  }
  return idle;
}

void FakeService::BeginBusy() {
  // Take the listening instance ourselves; no new one is made while busy.
  // ERROR_PIPE_BUSY means a client took it first: the listener then sees
  // the connection and makes no successor either.
  for (;;) {
    EnterCriticalSection(&state_->lock);
    state_->busy = true;
    ResetEvent(state_->notBusy);
    const bool occupy = state_->instanceListening && state_->occupier == INVALID_HANDLE_VALUE;
    LeaveCriticalSection(&state_->lock);
    if (!occupy) return;
    const HANDLE client = CreateFileA(state_->name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (client != INVALID_HANDLE_VALUE) {
      EnterCriticalSection(&state_->lock);
      state_->occupier = client;
      LeaveCriticalSection(&state_->lock);
      return;
    }
    if (GetLastError() != ERROR_PIPE_BUSY) return;
    Sleep(1);
  }
}

void FakeService::EndBusy() {
  EnterCriticalSection(&state_->lock);
  state_->busy = false;
  // A listening instance before the occupied one goes, so that the pipe
  // does not vanish in between.
  if (!state_->instanceListening && state_->next == INVALID_HANDLE_VALUE) {
    state_->next = CreateInstance(state_->name);
    state_->instanceListening = state_->next != INVALID_HANDLE_VALUE;
  }
  SetEvent(state_->notBusy);
  const HANDLE occupier = state_->occupier;
  state_->occupier = INVALID_HANDLE_VALUE;
  LeaveCriticalSection(&state_->lock);
  if (occupier != INVALID_HANDLE_VALUE) CloseHandle(occupier);
}

std::vector<uint8_t> Le32s(std::initializer_list<uint32_t> fields) {
  std::vector<uint8_t> bytes;
  for (uint32_t field : fields) AppendLe32(&bytes, field);
  return bytes;
}

void Append(std::vector<uint8_t>* to, const std::string& bytes) {
  to->insert(to->end(), bytes.begin(), bytes.end());
}

void Append(std::vector<uint8_t>* to, const std::vector<uint8_t>& bytes) {
  to->insert(to->end(), bytes.begin(), bytes.end());
}

void AppendLe32(std::vector<uint8_t>* to, uint32_t value) {
  for (int i = 0; i < 4; ++i) to->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace rig
