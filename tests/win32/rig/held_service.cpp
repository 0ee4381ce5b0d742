#include "rig/held_service.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "pipe_server/pipe_server.h"
#include "transport/frame.h"

namespace rig {

namespace {

// Instances kept listening at once, so a burst of clients rarely finds none
// free (a client that does waits in WaitNamedPipe, as it should).
constexpr int kListeners = 16;

}  // namespace

// The handler runs on the server's one thread alone: the waits held, the
// numbers and the images need no lock.
struct HeldService::State : zxpipe::Handler {
  zxpipe::Server server{*this};
  bool running = false;
  std::atomic<size_t> held{0};
  std::atomic<size_t> answered{0};
  uint32_t nextNumber = 1;
  // Each held wait's reply, and the answer that sends it.
  std::vector<std::pair<std::vector<uint8_t>, zxpipe::Answer>> waits;
  // Whole reply frames, by function and size: a benchmark asks for the same
  // image again and again.
  std::map<uint64_t, std::shared_ptr<const std::vector<uint8_t>>> images;

  Body OnHeader(zxpipe::Session*, const zxpipe::Request&) override { return Body::Read; }

  void OnRequest(zxpipe::Session*, const zxpipe::Request& r, std::vector<uint8_t> body, bool,
                 zxpipe::Answer answer) override {
    std::vector<uint32_t> fields{0};
    switch (r.function) {
      case kFnGetDataFile:
      case kFnGetEtcFile:
        answer(zxpipe::Reply::Shared(Image(r.function, body)));
        return;
      case kFnStartDownload:
        fields = {1, 1, nextNumber++, 0, 0};
        break;
      case kFnWaitDownload:
        waits.emplace_back(
            FieldsReply(r.function, {1, body.size() >= 12 ? GetU32(body.data() + 8) : 0}),
            std::move(answer));
        ++held;
        return;
      case kFnCancelDownload:
        fields = {static_cast<uint32_t>(held.load())};
        break;
      case kFnCancelAll:
        ReleaseAll();
        break;
      default:
        break;
    }
    answer(zxpipe::Reply::Of(FieldsReply(r.function, fields)));
  }

  void OnWritten(zxpipe::Session*, const zxpipe::Request&) override { ++answered; }

  // The image named by a function-2/3 request body: the name is its size.
  std::shared_ptr<const std::vector<uint8_t>> Image(int32_t function,
                                                    const std::vector<uint8_t>& body) {
    uint32_t nameLength = body.size() >= 4 ? GetU32(body.data()) : 0;
    nameLength = std::min<uint32_t>(nameLength, static_cast<uint32_t>(body.size() - 8));
    const std::string name(reinterpret_cast<const char*>(body.data()) + 8, nameLength);
    const uint32_t size = static_cast<uint32_t>(strtoul(name.c_str(), nullptr, 10));
    auto& kept = images[(static_cast<uint64_t>(function) << 32) | size];
    if (kept == nullptr) {
      auto frame = std::make_shared<std::vector<uint8_t>>(kFrameHeaderSize + 12 + size);
      uint8_t* f = frame->data();
      EncodeFrameHeader(FrameHeader{function, 12 + size}, f);
      PutU32(f + 8, 0);
      PutU32(f + 12, size);
      PutU32(f + 16, 0);
      for (size_t i = 0; i < size; ++i) f[20 + i] = HeldImageByte(i);
      kept = std::move(frame);
    }
    return kept;
  }

  // A reply of 32-bit fields.
  static std::vector<uint8_t> FieldsReply(int32_t function, const std::vector<uint32_t>& fields) {
    std::vector<uint8_t> reply(kFrameHeaderSize + 4 * fields.size(), 0);
    EncodeFrameHeader(FrameHeader{function, static_cast<uint32_t>(4 * fields.size())},
                      reply.data());
    for (size_t i = 0; i < fields.size(); ++i) PutU32(reply.data() + 8 + 4 * i, fields[i]);
    return reply;
  }

  void ReleaseAll() {
    std::vector<std::pair<std::vector<uint8_t>, zxpipe::Answer>> released;
    released.swap(waits);
    for (auto& wait : released) {
      --held;
      wait.second(zxpipe::Reply::Of(std::move(wait.first)));
    }
  }
};

HeldService::HeldService(const std::string& pipeName) : state_(new State) {
  zxpipe::ServerOptions options;
  options.pipeName = pipeName;
  options.threads = 1;
  options.listeners = kListeners;
  options.firstInstance = false;
  state_->running = state_->server.Start(options);
}

HeldService::~HeldService() {
  state_->server.Stop();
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

void HeldService::ReleaseHeld() {
  State* state = state_;
  state->server.Post([state] { state->ReleaseAll(); });
}

}  // namespace rig
