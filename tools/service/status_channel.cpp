#include "service/status_channel.h"

#include <windows.h>

#include <atomic>

#include "pipe_server/pipe_server.h"
#include "wire/frame.h"
#include "zxlog/safe_text.h"

namespace zxservice {
namespace {

// Answers being written at once: past them a connection is closed
// unanswered, so that clients who ask and never read cannot make the
// service hold answer after answer.
constexpr int kAnswersInFlight = 8;
// Connections at once: a status asks once and goes.
constexpr size_t kStatusConnections = 64;

// One connection; it holds its place among the answers in flight from the
// answer until it is written (or the connection goes).
struct StatusSession : zxpipe::Session {
  explicit StatusSession(std::atomic<int>& inFlight) : inFlight_(inFlight) {}
  ~StatusSession() override {
    if (holds) --inFlight_;
  }
  bool holds = false;
  std::atomic<int>& inFlight_;
};

}  // namespace

class StatusChannel::Handler : public zxpipe::Handler {
 public:
  Handler(Snapshot snapshot, LogSink log) : snapshot_(std::move(snapshot)), log_(std::move(log)) {}

  std::unique_ptr<zxpipe::Session> NewSession() override {
    return std::unique_ptr<zxpipe::Session>(new StatusSession(inFlight_));
  }

  AdmissionRules admission;

  Body OnHeader(zxpipe::Session*, const zxpipe::Request& r) override {
    if (r.function != kStatusAsk || r.length != 0) return Body::Close;
    if (NeedsTokenCheck(admission)) {
      const zxpipe::ClientToken token = r.client.Token();
      if (Admit(token.user, token.integrity, token.appContainer, admission) != Admission::kAdmit)
        return Body::Close;
    }
    return Body::Read;
  }

  void OnRequest(zxpipe::Session* session, const zxpipe::Request& r, std::vector<uint8_t>, bool,
                 zxpipe::Answer answer) override {
    auto* s = static_cast<StatusSession*>(session);
    if (++inFlight_ > kAnswersInFlight) {
      --inFlight_;
      answer(zxpipe::Reply::Drop());
      return;
    }
    s->holds = true;
    std::string text;
    try {
      // Text of any bytes (a URL in a host's code page) as valid JSON.
      text = zxlog::SafeJson(StatusToJson(snapshot_(r.client.User())));
    } catch (const std::exception& e) {
      LogTo(log_, "status channel: no answer: %s", e.what());
      answer(zxpipe::Reply::Drop());
      return;
    }
    if (text.size() > kStatusReplyMax) {
      answer(zxpipe::Reply::Drop());
      return;
    }
    std::vector<uint8_t> frame(kFrameHeaderSize + text.size());
    EncodeFrameHeader(FrameHeader{kStatusAsk, static_cast<uint32_t>(text.size())}, frame.data());
    std::copy(text.begin(), text.end(), frame.begin() + kFrameHeaderSize);
    answer(zxpipe::Reply::Of(std::move(frame)));
  }

  // Written: its place is free again.
  void OnWritten(zxpipe::Session* session, const zxpipe::Request&) override {
    auto* s = static_cast<StatusSession*>(session);
    if (s->holds) --inFlight_;
    s->holds = false;
  }

  void Log(const char* line) override { LogTo(log_, "status channel: %s", line); }

 private:
  const Snapshot snapshot_;
  const LogSink log_;
  std::atomic<int> inFlight_{0};
};

StatusChannel::StatusChannel(Snapshot snapshot, LogSink log)
    : handler_(new Handler(std::move(snapshot), std::move(log))),
      server_(new zxpipe::Server(*handler_)) {}

StatusChannel::~StatusChannel() = default;

bool StatusChannel::Start(const std::string& pipeName, const PipeSecurity& security) {
  handler_->admission = security.admission;
  zxpipe::ServerOptions serve;
  serve.pipeName = pipeName;
  serve.threads = 1;
  serve.listeners = 1;
  // Each caller's user: the downloads shown are its own.
  serve.identifyClients = true;
  serve.readToken = security.readToken;
  serve.securityDescriptor = security.descriptor;
  serve.maxConnections = kStatusConnections;
  serve.requestTimeoutMs = security.requestTimeoutMs;
  return server_->Start(serve);
}

void StatusChannel::Stop() { server_->Stop(); }

}  // namespace zxservice
