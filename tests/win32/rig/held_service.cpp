#include "rig/held_service.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "wire/body.h"
#include "wire/frame.h"
#include "wire/values.h"

namespace rig {

namespace {

// Instances kept listening at once, so a burst of clients rarely finds none
// free (a client that does waits in WaitNamedPipe, as it should).
constexpr int kListeners = 16;
constexpr ULONG_PTR kPipeKey = 1;
constexpr ULONG_PTR kReleaseKey = 2;
constexpr ULONG_PTR kStopKey = 3;

enum class Phase { Connecting, Header, Body, Held, Writing, Draining };

// One pipe instance. `overlapped` comes first: a completion hands back its
// address, which is the connection's.
struct Connection {
  OVERLAPPED overlapped;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  Phase phase = Phase::Connecting;
  uint8_t header[kFrameHeaderSize] = {};
  std::vector<uint8_t> body;
  uint32_t got = 0;
  std::vector<uint8_t> reply;
  uint8_t scratch[16] = {};
};

}  // namespace

struct HeldService::State {
  std::string pipeName;
  HANDLE port = nullptr;
  HANDLE thread = nullptr;
  bool running = false;
  std::atomic<size_t> held{0};
  std::atomic<size_t> answered{0};
  uint32_t nextNumber = 1;
  std::set<Connection*> connections;  // the loop thread's alone
  std::map<uint64_t, std::vector<uint8_t>> images;  // whole reply frames, by function and size

  bool Listen() {
    auto* c = new Connection;
    memset(&c->overlapped, 0, sizeof(c->overlapped));
    c->pipe = CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                               PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, nullptr);
    if (c->pipe == INVALID_HANDLE_VALUE ||
        CreateIoCompletionPort(c->pipe, port, kPipeKey, 0) == nullptr) {
      if (c->pipe != INVALID_HANDLE_VALUE) CloseHandle(c->pipe);
      delete c;
      return false;
    }
    connections.insert(c);
    if (ConnectNamedPipe(c->pipe, &c->overlapped)) return true;  // completion follows
    switch (GetLastError()) {
      case ERROR_IO_PENDING:
        return true;
      case ERROR_PIPE_CONNECTED:  // the client came first: no completion is queued
        Connected(c);
        return true;
      default:  // ERROR_NO_DATA: the client came and went already
        Drop(c);
        return Listen();
    }
  }

  void Drop(Connection* c) {
    CloseHandle(c->pipe);
    c->pipe = INVALID_HANDLE_VALUE;
    // A pending operation still completes (aborted) through the port; the
    // record is freed then, or at shutdown.
  }

  void Free(Connection* c) {
    connections.erase(c);
    delete c;
  }

  // Starts one overlapped read or write; false when it failed at once.
  bool Start(Connection* c, bool write, const void* data, uint32_t size) {
    memset(&c->overlapped, 0, sizeof(c->overlapped));
    const BOOL started =
        write ? WriteFile(c->pipe, data, size, nullptr, &c->overlapped)
              : ReadFile(c->pipe, const_cast<void*>(data), size, nullptr, &c->overlapped);
    return started || GetLastError() == ERROR_IO_PENDING;
  }

  void Connected(Connection* c) {
    c->phase = Phase::Header;
    c->got = 0;
    if (!Start(c, false, c->header, kFrameHeaderSize)) Drop(c);
    Listen();
  }

  // The reply frame of `function` with `body`; the header's first field
  // repeats the function number.
  template <typename Body>
  static std::vector<uint8_t> ReplyFrame(int32_t function, const Body& body) {
    uint32_t length = 0;
    wire::BodySize(body, &length);
    std::vector<uint8_t> frame(kFrameHeaderSize + length);
    EncodeFrameHeader(FrameHeader{function, length}, frame.data());
    wire::FillBody(body, frame.data() + kFrameHeaderSize);
    return frame;
  }

  void Answer(Connection* c) {
    const int32_t function = DecodeFrameHeader(c->header).function;
    const auto bodyLength = static_cast<uint32_t>(c->body.size());
    wire::ResultReplyBody result;  // every function but these: {0}
    switch (function) {
      case kFnGetDataFile:
      case kFnGetEtcFile: {
        wire::RequestOf<kFnGetDataFile> request;
        std::string name;
        if (wire::ReadBody(c->body.data(), bodyLength, &request) && request.name.length != 0) {
          name.assign(reinterpret_cast<const char*>(request.name.bytes), request.name.length);
        }
        const uint32_t size = static_cast<uint32_t>(strtoul(name.c_str(), nullptr, 10));
        // The whole frame in one write: a client reading in pieces must find
        // every piece complete. Kept, since a benchmark asks for the same
        // image again and again.
        std::vector<uint8_t>& frame = images[(static_cast<uint64_t>(function) << 32) | size];
        if (frame.empty()) {
          std::vector<uint8_t> image(size);
          for (size_t i = 0; i < size; ++i) image[i] = HeldImageByte(i);
          wire::ReplyOf<kFnGetDataFile> reply;
          reply.result = 0;
          reply.image = wire::Item{image.data(), size};
          frame = ReplyFrame(function, reply);
        }
        c->phase = Phase::Writing;
        if (!Start(c, true, frame.data(), static_cast<uint32_t>(frame.size()))) Drop(c);
        return;
      }
      case kFnStartDownload: {
        wire::ReplyOf<kFnStartDownload> reply;
        reply.accepted = wire::kAccepted;
        reply.mode = wire::kModeAwait;
        reply.number = nextNumber++;
        c->reply = ReplyFrame(function, reply);
        break;
      }
      case kFnWaitDownload: {
        wire::RequestOf<kFnWaitDownload> request;
        wire::ReplyOf<kFnWaitDownload> reply;
        reply.status = wire::kStatusEnded;
        if (wire::ReadBody(c->body.data(), bodyLength, &request)) reply.value = request.number;
        c->reply = ReplyFrame(function, reply);
        break;
      }
      case kFnCancelDownload:
        result.result = static_cast<uint32_t>(held.load());
        c->reply = ReplyFrame(function, result);
        break;
      case kFnCancelAll:
        ReleaseAll();
        c->reply = ReplyFrame(function, result);
        break;
      default:
        c->reply = ReplyFrame(function, result);
        break;
    }
    c->phase = Phase::Writing;
    if (!Start(c, true, c->reply.data(), static_cast<uint32_t>(c->reply.size()))) Drop(c);
  }

  void ReleaseAll() {
    for (Connection* c : connections) {
      if (c->phase == Phase::Held) {
        --held;
        Answer(c);
      }
    }
  }

  // A complete request arrived.
  void Request(Connection* c) {
    if (DecodeFrameHeader(c->header).function == kFnWaitDownload) {
      c->phase = Phase::Held;
      ++held;
      return;
    }
    Answer(c);
  }

  void Completed(Connection* c, bool ok, DWORD bytes) {
    if (c->pipe == INVALID_HANDLE_VALUE) {  // dropped while an operation was pending
      Free(c);
      return;
    }
    switch (c->phase) {
      case Phase::Connecting:
        if (ok || GetLastError() == ERROR_PIPE_CONNECTED) {
          Connected(c);
        } else {
          Drop(c);
          Free(c);
          Listen();
        }
        return;
      case Phase::Header:
        if (!ok) break;
        c->got += bytes;
        if (c->got < kFrameHeaderSize) {
          if (!Start(c, false, c->header + c->got, kFrameHeaderSize - c->got)) break;
          return;
        }
        c->body.assign(DecodeFrameHeader(c->header).length, 0);
        c->got = 0;
        c->phase = Phase::Body;
        if (c->body.empty()) {
          Request(c);
          return;
        }
        if (!Start(c, false, c->body.data(), static_cast<uint32_t>(c->body.size()))) break;
        return;
      case Phase::Body:
        if (!ok) break;
        c->got += bytes;
        if (c->got < c->body.size()) {
          if (!Start(c, false, c->body.data() + c->got,
                     static_cast<uint32_t>(c->body.size() - c->got)))
            break;
          return;
        }
        Request(c);
        return;
      case Phase::Held:
        return;
      case Phase::Writing:
        if (!ok) break;
        ++answered;
        // Kept open until the client has read everything and closed: a read
        // that ends in a broken pipe.
        c->phase = Phase::Draining;
        if (!Start(c, false, c->scratch, sizeof(c->scratch))) break;
        return;
      case Phase::Draining:
        if (ok) {
          if (!Start(c, false, c->scratch, sizeof(c->scratch))) break;
          return;
        }
        break;
    }
    Drop(c);
    Free(c);
  }

  void Loop() {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE);
      if (overlapped == nullptr) {
        if (key == kStopKey) break;
        if (key == kReleaseKey) ReleaseAll();
        if (!ok && key != kReleaseKey) break;  // the port itself failed
        continue;
      }
      Completed(reinterpret_cast<Connection*>(overlapped), ok != FALSE, bytes);
    }
    // Close everything; the aborted operations complete through the port
    // shortly, after which no record is written to any more.
    for (Connection* c : connections) {
      if (c->pipe != INVALID_HANDLE_VALUE) Drop(c);
    }
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      if (!GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, 200) && overlapped == nullptr)
        break;
    }
    for (Connection* c : connections) delete c;
    connections.clear();
  }

  static DWORD WINAPI Run(void* self) {
    static_cast<State*>(self)->Loop();
    return 0;
  }
};

HeldService::HeldService(const std::string& pipeName) : state_(new State) {
  state_->pipeName = pipeName;
  state_->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (state_->port == nullptr) return;
  bool ok = true;
  for (int i = 0; i < kListeners && ok; ++i) ok = state_->Listen();
  if (!ok) return;
  state_->thread = CreateThread(nullptr, 0, &State::Run, state_, 0, nullptr);
  state_->running = state_->thread != nullptr;
}

HeldService::~HeldService() {
  if (state_->thread != nullptr) {
    PostQueuedCompletionStatus(state_->port, 0, kStopKey, nullptr);
    WaitForSingleObject(state_->thread, INFINITE);
    CloseHandle(state_->thread);
  } else {
    for (Connection* c : state_->connections) {
      if (c->pipe != INVALID_HANDLE_VALUE) CloseHandle(c->pipe);
      delete c;
    }
  }
  if (state_->port != nullptr) CloseHandle(state_->port);
  delete state_;
}

bool HeldService::listening() const { return state_->running; }
size_t HeldService::held() const { return state_->held.load(); }
size_t HeldService::answered() const { return state_->answered.load(); }

bool HeldService::WaitHeld(size_t count, DWORD timeoutMs) const {
  const DWORD start = GetTickCount();
  while (state_->held.load() < count) {
    if (GetTickCount() - start >= timeoutMs) return false;
    Sleep(10);
  }
  return true;
}

void HeldService::ReleaseHeld() { PostQueuedCompletionStatus(state_->port, 0, kReleaseKey, nullptr); }

}  // namespace rig
