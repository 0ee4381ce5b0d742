#include "rig/held_service.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "pipe_server/pipe_server.h"
#include "service/pipe/reply_build.h"
#include "service/pipe/request_parse.h"
#include "wire/body.h"
#include "wire/frame.h"
#include "wire/values.h"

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
    const int32_t function = r.function;
    const auto bodyLength = static_cast<uint32_t>(body.size());
    uint32_t result = 0;  // every function but these: {0}
    switch (function) {
      case kFnGetDataFile:
      case kFnGetEtcFile:
        answer(zxpipe::Reply::Shared(Image(function, body)));
        return;
      case kFnStartDownload:
        answer(zxpipe::Reply::Of(zxservice::StartDownloadReply(wire::kAccepted, wire::kModeAwait,
                                                               nextNumber++, std::string())));
        return;
      case kFnWaitDownload: {
        wire::RequestOf<kFnWaitDownload> request;
        const uint32_t value =
            wire::ReadBody(body.data(), bodyLength, &request) ? request.number : 0;
        waits.emplace_back(zxservice::WaitReply(wire::kStatusEnded, value), std::move(answer));
        ++held;
        return;
      }
      case kFnCancelDownload:
        result = static_cast<uint32_t>(held.load());
        break;
      case kFnCancelAll:
        ReleaseAll();
        break;
      default:
        break;
    }
    answer(zxpipe::Reply::Of(zxservice::ResultReply(function, result)));
  }

  void OnWritten(zxpipe::Session*, const zxpipe::Request&) override { ++answered; }

  // The image named by a function-2/3 request body: the name is its size in
  // decimal. The whole frame goes in one write: a client reading in pieces
  // must find every piece complete.
  std::shared_ptr<const std::vector<uint8_t>> Image(int32_t function,
                                                    const std::vector<uint8_t>& body) {
    wire::RequestOf<kFnGetDataFile> request;
    std::string name;
    if (wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &request))
      name = zxservice::ItemText(request.name);
    const uint32_t size = static_cast<uint32_t>(strtoul(name.c_str(), nullptr, 10));
    auto& kept = images[(static_cast<uint64_t>(function) << 32) | size];
    if (kept == nullptr) {
      std::string image(size, '\0');
      for (size_t i = 0; i < size; ++i) image[i] = static_cast<char>(HeldImageByte(i));
      kept = std::make_shared<const std::vector<uint8_t>>(zxservice::FileReply(function, 0, image));
    }
    return kept;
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
