#include "service/pipe/pipe_handler.h"

#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <memory>
#include <thread>

#include "pipe_server/pipe_server.h"
#include "service/pipe/request_parse.h"
#include "win32/guards.h"
#include "wire/frame.h"

namespace zxservice {
namespace {

constexpr int kThreads = 4;
constexpr uint32_t kOverlongExtra = 16;

// What the service keeps for one connection: the budget's bytes of its
// body and reply, why a dropped body is refused, and a request held back.
struct ServiceSession : zxpipe::Session {
  ServiceSession(MemoryBudget& budget, std::atomic<uint32_t>& openCount)
      : open(openCount), body(budget), reply(budget) {}
  ~ServiceSession() override {
    if (timer != nullptr) DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
    if (counted) --open;
  }
  // The connections open (a session is made for an instance waiting for a
  // client; it counts once its client's first header has come).
  std::atomic<uint32_t>& open;
  bool counted = false;
  BudgetHold body;
  BudgetHold reply;
  Refusal refusal = Refusal::TooLong;  // answered when the body is dropped
  // A request held back by --delay, and its timer.
  HANDLE timer = nullptr;
  std::vector<uint8_t> delayedBody;
  zxpipe::Answer delayedAnswer;
};

}  // namespace

class ServicePipe::Handler : public zxpipe::Handler {
 public:
  Handler(const FaultOptions& faults, MemoryBudget& budget, FunctionHandlers& functions,
          LogSink log)
      : faults_(faults), budget_(budget), functions_(functions), log_(std::move(log)) {}
  zxpipe::Server* server = nullptr;

  AdmissionRules admission;

  std::unique_ptr<zxpipe::Session> NewSession() override {
    return std::unique_ptr<zxpipe::Session>(new ServiceSession(budget_, open));
  }
  std::atomic<uint32_t> open{0};
  std::atomic<uint64_t> connections{0};

  Body OnHeader(zxpipe::Session* session, const zxpipe::Request& r) override {
    auto* counted = static_cast<ServiceSession*>(session);
    if (!counted->counted) {
      counted->counted = true;
      ++open;
      ++connections;
    }
    if (NeedsTokenCheck(admission)) {
      const zxpipe::ClientToken token = r.client.Token();
      const Admission a = Admit(token.user, token.integrity, token.appContainer, admission);
      if (a != Admission::kAdmit) {
        LogTo(log_, "#%u fn %d: client process %u refused: %s, connection closed", r.id,
              r.function, r.client.processId, AdmissionText(a));
        return Body::Close;
      }
    }
    if (r.length > kMaxRequestBody) {
      LogTo(log_, "#%u fn %d: request body of %u bytes refused (more than %u), connection closed",
            r.id, r.function, r.length, kMaxRequestBody);
      return Body::Close;
    }
    if (r.length == 0) return Body::Read;
    const uint32_t limit = RequestBodyLimit(r.function);
    if (r.length > limit) {
      LogTo(log_,
            "#%u fn %d: request body of %u bytes is longer than function %d takes (%u): "
            "read and dropped, refused",
            r.id, r.function, r.length, r.function, limit);
      static_cast<ServiceSession*>(session)->refusal = Refusal::TooLong;
      return Body::Drop;
    }
    return Body::Read;
  }

  bool GrowBody(zxpipe::Session* session, const zxpipe::Request& r, size_t total) override {
    auto* s = static_cast<ServiceSession*>(session);
    if (s->body.GrowTo(total)) return true;
    LogTo(log_,
          "#%u fn %d: a request body of %u bytes would take the service past its memory "
          "budget (%zu of %zu MiB held): read and dropped, answered busy",
          r.id, r.function, r.length, budget_.held() >> 20, budget_.limit() >> 20);
    s->refusal = Refusal::OverBudget;
    s->body.Release();
    return false;
  }

  void OnRequest(zxpipe::Session* session, const zxpipe::Request& r, std::vector<uint8_t> body,
                 bool dropped, zxpipe::Answer answer) override {
    auto* s = static_cast<ServiceSession*>(session);
    if (dropped) {
      answer(zxpipe::Reply::Of(RefusalReply(r.function, s->refusal)));
      return;
    }
    if (faults_.dropAfterRequest.Has(r.function)) {
      LogTo(log_, "#%u fn %d: request read, connection dropped (--drop-after-request)", r.id,
            r.function);
      answer(zxpipe::Reply::Drop());
      return;
    }
    const uint32_t delay = faults_.DelayFor(r.function);
    if (delay != 0) {
      s->delayedBody = std::move(body);
      s->delayedAnswer = std::move(answer);
      auto* context = new DelayContext{this, s, r};
      if (CreateTimerQueueTimer(&s->timer, nullptr, DelayOver, context, delay, 0,
                                WT_EXECUTEONLYONCE))
        return;
      delete context;
      body = std::move(s->delayedBody);
      answer = std::move(s->delayedAnswer);
    }
    Dispatch(s, r, std::move(body), std::move(answer));
  }

  void OnReply(zxpipe::Session* session, const zxpipe::Request& r, zxpipe::Reply& reply) override {
    auto* s = static_cast<ServiceSession*>(session);
    const int32_t f = r.function;
    s->reply.ForceTo(reply.size());
    if (faults_.shortReply.Has(f)) {
      reply.frame = ShortenedReply(reply.frame);
      reply.sendLength = reply.size();
      LogTo(log_, "#%u fn %d: reply cut to %zu body bytes (--short-reply)", r.id, f,
            reply.sendLength - 8);
    }
    if (faults_.overlongHeader.Has(f)) {
      reply.frame = OverlongReply(reply.frame, kOverlongExtra);
      reply.closeWhenRead = true;
      LogTo(log_, "#%u fn %d: header announces %u bytes more than are sent (--overlong-header)",
            r.id, f, kOverlongExtra);
    }
    if (faults_.dropMidReply.Has(f)) {
      const uint32_t bodyLength =
          static_cast<uint32_t>(reply.sendLength) - static_cast<uint32_t>(kFrameHeaderSize);
      reply.sendLength = kFrameHeaderSize + bodyLength / 2;
      reply.closeWhenRead = true;
      LogTo(log_, "#%u fn %d: connection dropped after %u of %u body bytes (--drop-mid-reply)",
            r.id, f, bodyLength / 2, bodyLength);
    }
  }

  void Log(const char* line) override { log_(line); }

 private:
  struct DelayContext {
    Handler* handler;
    ServiceSession* session;
    zxpipe::Request request;
  };

  // The delay is over: the request goes on on a server thread.
  static void CALLBACK DelayOver(void* argument, BOOLEAN) {
    auto* context = static_cast<DelayContext*>(argument);
    Handler* self = context->handler;
    self->server->Post([context] {
      std::unique_ptr<DelayContext> owned(context);
      ServiceSession* s = context->session;
      DeleteTimerQueueTimer(nullptr, s->timer, nullptr);
      s->timer = nullptr;
      context->handler->Dispatch(s, context->request, std::move(s->delayedBody),
                                 std::move(s->delayedAnswer));
    });
  }

  void Dispatch(ServiceSession* s, const zxpipe::Request& r, std::vector<uint8_t> body,
                zxpipe::Answer answer) {
    // The body's bytes are given back when the handler is done with it.
    BudgetHold held = std::move(s->body);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    try {
      functions_.Handle(r, body, [answer, answered](Frame frame) {
        answered->store(true);
        answer(zxpipe::Reply::Of(std::move(frame)));
      });
    } catch (const std::exception& e) {
      // Out of memory beyond the budget's reckoning: the request is refused, the service goes on.
      LogTo(log_, "#%u fn %d: %s -> refused (busy)", r.id, r.function, e.what());
      if (!answered->exchange(true))
        answer(zxpipe::Reply::Of(RefusalReply(r.function, Refusal::OverBudget)));
    }
  }

  const FaultOptions& faults_;
  MemoryBudget& budget_;
  FunctionHandlers& functions_;
  const LogSink log_;
};

ServicePipe::ServicePipe(const FaultOptions& faults, MemoryBudget& budget,
                         FunctionHandlers& functions, LogSink log)
    : faults_(faults), log_(log) {
  handler_.reset(new Handler(faults_, budget, functions, std::move(log)));
  server_.reset(new zxpipe::Server(*handler_));
  handler_->server = server_.get();
}

ServicePipe::~ServicePipe() = default;

bool ServicePipe::Start(const std::string& pipeName, const PipeSecurity& security) {
  handler_->admission = security.admission;
  zxpipe::ServerOptions serve;
  serve.pipeName = pipeName;
  serve.threads = kThreads;
  serve.listeners = 1;
  // Each request comes with its client's process and user.
  serve.identifyClients = true;
  serve.readToken = security.readToken;
  serve.securityDescriptor = security.descriptor;
  serve.maxConnections = security.maxConnections;
  serve.requestTimeoutMs = security.requestTimeoutMs;
  if (faults_.busyMs == 0) return server_->Start(serve);
  // Every instance busy: the one instance there is has a client, ourselves,
  // until the time is over. Hosts meanwhile see ERROR_PIPE_BUSY and wait.
  ScopedLocalBlock<void> descriptor;
  if (!security.descriptor.empty() &&
      !ConvertStringSecurityDescriptorToSecurityDescriptorA(
          security.descriptor.c_str(), SDDL_REVISION_1, descriptor.Receive(), nullptr))
    return false;
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
  ScopedHandle busy(CreateNamedPipeA(pipeName.c_str(),
                                     PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     zxpipe::kPipeMode, PIPE_UNLIMITED_INSTANCES,
                                     zxpipe::kPipeBuffer, zxpipe::kPipeBuffer, 0,
                                     descriptor.get() != nullptr ? &attributes : nullptr));
  if (!busy.valid()) return false;
  ScopedHandle self(CreateFileA(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  serve.firstInstance = false;
  serve.listenAtStart = false;
  if (!server_->Start(serve)) return false;
  const uint32_t ms = faults_.busyMs;
  zxpipe::Server* server = server_.get();
  const LogSink log = log_;
  std::thread([server, log, ms, busyPipe = busy.Take(), client = self.Take()] {
    // In this order: the client goes before the busy instance.
    const ScopedHandle instance(busyPipe);
    const ScopedHandle us(client);
    Sleep(ms);
    LogTo(log, "busy time of %u ms over, serving", ms);
    server->Listen();
  }).detach();
  return true;
}

void ServicePipe::Stop() { server_->Stop(); }

uint32_t ServicePipe::connectionsOpen() const { return handler_->open; }
uint64_t ServicePipe::connections() const { return handler_->connections; }

}  // namespace zxservice
