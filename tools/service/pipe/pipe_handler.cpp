// The service on the pipe server (tools/pipe_server): its handler applies
// the request limits and the memory budget, hands each request to
// HandleRequest, and carries out the fault modes. Every body and reply is
// counted in the memory budget; a body longer than its function takes, or
// one that would go past the budget, is read and dropped and answered with
// the function's refusal.
#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>

#include "pipe_server/pipe_server.h"
#include "service/pipe/request_parse.h"
#include "service/service.h"
#include "wire/frame.h"

namespace zxservice {
namespace {

constexpr int kThreads = 4;
constexpr uint32_t kOverlongExtra = 16;

struct Held : zxpipe::Session {
  explicit Held(MemoryBudget& budget) : body(budget), reply(budget) {}
  ~Held() override {
    if (timer != nullptr) DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
  }
  BudgetHold body;
  BudgetHold reply;
  Refusal refusal = Refusal::TooLong;  // answered when the body is dropped
  // A request held back by --delay, and its timer.
  HANDLE timer = nullptr;
  std::vector<uint8_t> delayedBody;
  zxpipe::Answer delayedAnswer;
};

class ServiceHandler : public zxpipe::Handler {
 public:
  explicit ServiceHandler(const ServiceOptions& options) : o_(options) {}
  zxpipe::Server* server = nullptr;

  std::unique_ptr<zxpipe::Session> NewSession() override {
    return std::unique_ptr<zxpipe::Session>(new Held(*o_.budget));
  }

  Body OnHeader(zxpipe::Session* session, const zxpipe::Request& r) override {
    if (r.length > kMaxRequestBody) {
      LogLine("#%u fn %d: request body of %u bytes refused (more than %u), connection closed", r.id,
              r.function, r.length, kMaxRequestBody);
      return Body::Close;
    }
    if (r.length == 0) return Body::Read;
    const uint32_t limit = RequestBodyLimit(r.function);
    if (r.length > limit) {
      LogLine("#%u fn %d: request body of %u bytes is longer than function %d takes (%u): "
              "read and dropped, refused",
              r.id, r.function, r.length, r.function, limit);
      static_cast<Held*>(session)->refusal = Refusal::TooLong;
      return Body::Drop;
    }
    return Body::Read;
  }

  bool GrowBody(zxpipe::Session* session, const zxpipe::Request& r, size_t total) override {
    Held* h = static_cast<Held*>(session);
    if (h->body.GrowTo(total)) return true;
    LogLine("#%u fn %d: a request body of %u bytes would take the service past its memory "
            "budget (%zu of %zu MiB held): read and dropped, answered busy",
            r.id, r.function, r.length, o_.budget->held() >> 20, o_.budget->limit() >> 20);
    h->refusal = Refusal::OverBudget;
    h->body.Release();
    return false;
  }

  void OnRequest(zxpipe::Session* session, const zxpipe::Request& r, std::vector<uint8_t> body,
                 bool dropped, zxpipe::Answer answer) override {
    Held* h = static_cast<Held*>(session);
    if (dropped) {
      answer(zxpipe::Reply::Of(RefusalReply(r.function, h->refusal)));
      return;
    }
    if (o_.dropAfterRequest.Has(r.function)) {
      LogLine("#%u fn %d: request read, connection dropped (--drop-after-request)", r.id,
              r.function);
      answer(zxpipe::Reply::Drop());
      return;
    }
    const uint32_t delay = o_.DelayFor(r.function);
    if (delay != 0) {
      h->delayedBody = std::move(body);
      h->delayedAnswer = std::move(answer);
      auto* context = new DelayContext{this, h, r};
      if (CreateTimerQueueTimer(&h->timer, nullptr, DelayOver, context, delay, 0,
                                WT_EXECUTEONLYONCE))
        return;
      delete context;
      body = std::move(h->delayedBody);
      answer = std::move(h->delayedAnswer);
    }
    Dispatch(h, r, std::move(body), std::move(answer));
  }

  void OnReply(zxpipe::Session* session, const zxpipe::Request& r, zxpipe::Reply& reply) override {
    Held* h = static_cast<Held*>(session);
    const int32_t f = r.function;
    h->reply.ForceTo(reply.size());
    if (o_.shortReply.Has(f)) {
      reply.frame = ShortenedReply(reply.frame);
      reply.sendLength = reply.size();
      LogLine("#%u fn %d: reply cut to %zu body bytes (--short-reply)", r.id, f,
              reply.sendLength - 8);
    }
    if (o_.overlongHeader.Has(f)) {
      reply.frame = OverlongReply(reply.frame, kOverlongExtra);
      reply.closeWhenRead = true;
      LogLine("#%u fn %d: header announces %u bytes more than are sent (--overlong-header)", r.id,
              f, kOverlongExtra);
    }
    if (o_.dropMidReply.Has(f)) {
      const uint32_t bodyLength =
          static_cast<uint32_t>(reply.sendLength) - static_cast<uint32_t>(kFrameHeaderSize);
      reply.sendLength = kFrameHeaderSize + bodyLength / 2;
      reply.closeWhenRead = true;
      LogLine("#%u fn %d: connection dropped after %u of %u body bytes (--drop-mid-reply)", r.id,
              f, bodyLength / 2, bodyLength);
    }
  }

  void Log(const char* line) override { LogLine("%s", line); }

 private:
  struct DelayContext {
    ServiceHandler* handler;
    Held* held;
    zxpipe::Request request;
  };

  // The delay is over: the request goes on on a server thread.
  static void CALLBACK DelayOver(void* argument, BOOLEAN) {
    auto* context = static_cast<DelayContext*>(argument);
    ServiceHandler* self = context->handler;
    self->server->Post([context] {
      std::unique_ptr<DelayContext> owned(context);
      Held* h = context->held;
      DeleteTimerQueueTimer(nullptr, h->timer, nullptr);
      h->timer = nullptr;
      context->handler->Dispatch(h, context->request, std::move(h->delayedBody),
                                 std::move(h->delayedAnswer));
    });
  }

  void Dispatch(Held* h, const zxpipe::Request& r, std::vector<uint8_t> body,
                zxpipe::Answer answer) {
    // The body's bytes are given back when the handler is done with it.
    BudgetHold held = std::move(h->body);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    try {
      HandleRequest(r.id, r.function, body, [answer, answered](Frame frame) {
        answered->store(true);
        answer(zxpipe::Reply::Of(std::move(frame)));
      });
    } catch (const std::exception& e) {
      // Out of memory beyond the budget's reckoning: the request is refused, the service goes on.
      LogLine("#%u fn %d: %s -> refused (busy)", r.id, r.function, e.what());
      if (!answered->exchange(true))
        answer(zxpipe::Reply::Of(RefusalReply(r.function, Refusal::OverBudget)));
    }
  }

  const ServiceOptions& o_;
};

// Both live until the process ends: a download thread may answer a request
// after the stop.
ServiceHandler* g_handler = nullptr;
zxpipe::Server* g_server = nullptr;

}  // namespace

bool StartPipeServer(const ServiceOptions& options, const char* pipeName) {
  g_handler = new ServiceHandler(options);
  g_server = new zxpipe::Server(*g_handler);
  g_handler->server = g_server;
  zxpipe::ServerOptions serve;
  serve.pipeName = pipeName;
  serve.threads = kThreads;
  serve.listeners = 1;
  if (options.busyMs != 0) {
    // Every instance busy: the one instance there is has a client, ourselves,
    // until the time is over. Hosts meanwhile see ERROR_PIPE_BUSY and wait.
    HANDLE busy = CreateNamedPipeA(pipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   zxpipe::kPipeMode, PIPE_UNLIMITED_INSTANCES, zxpipe::kPipeBuffer,
                                   zxpipe::kPipeBuffer, 0, nullptr);
    if (busy == INVALID_HANDLE_VALUE) return false;
    HANDLE self =
        CreateFileA(pipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    serve.firstInstance = false;
    serve.listenAtStart = false;
    if (!g_server->Start(serve)) return false;
    const uint32_t ms = options.busyMs;
    zxpipe::Server* server = g_server;
    std::thread([server, busy, self, ms] {
      Sleep(ms);
      LogLine("busy time of %u ms over, serving", ms);
      server->Listen();
      if (self != INVALID_HANDLE_VALUE) CloseHandle(self);
      CloseHandle(busy);
    }).detach();
    return true;
  }
  return g_server->Start(serve);
}

void StopPipeServer() {
  if (g_server != nullptr) g_server->Stop();
}

}  // namespace zxservice
