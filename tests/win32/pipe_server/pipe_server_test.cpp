// The named-pipe server the reference service runs on (tools/pipe_server/),
// with a handler of the test's own: a request reaches the handler with its
// body and the client that sent it (its process and its user), its reply
// goes back, a body the handler will not take is read and dropped, a
// refused header closes the connection, an answer may come later from any
// thread, and a stop closes a connection that is still waiting for its.
#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipe_server/pipe_server.h"
#include "rig/host_fixture.h"
#include "rig/service_process.h"
#include "service/pipe/reply_build.h"
#include "wire/frame.h"
#include "wire/values.h"

namespace {

constexpr DWORD kBoundMs = 20000;

// What the handler was given of one request.
struct Seen {
  zxpipe::Request request;
  std::vector<uint8_t> body;
  bool dropped = false;
  std::string user;  // request.client.User(), asked while the request was handed on
};

class RecordingHandler : public zxpipe::Handler {
 public:
  // What OnHeader says for a body longer than `takes` bytes.
  Body verdictPastLimit = Body::Drop;
  uint32_t takes = 64;
  bool holdAnswers = false;  // keep the answers for the test to give

  Body OnHeader(zxpipe::Session*, const zxpipe::Request& r) override {
    return r.length > takes ? verdictPastLimit : Body::Read;
  }
  void OnRequest(zxpipe::Session*, const zxpipe::Request& r, std::vector<uint8_t> body,
                 bool dropped, zxpipe::Answer answer) override {
    std::lock_guard<std::mutex> hold(lock_);
    seen_.push_back(Seen{r, body, dropped, r.client.User()});
    changed_.notify_all();
    if (holdAnswers) {
      held_.push_back(std::move(answer));
      return;
    }
    // The reply says how many body bytes came: result = that count; a
    // connect (function 8) is answered connected, as the service does.
    const uint32_t result = r.function == 8 ? wire::kOleDone : static_cast<uint32_t>(body.size());
    answer(zxpipe::Reply::Of(zxservice::ResultReply(r.function, result)));
  }

  bool AwaitSeen(size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(kBoundMs),
                             [&] { return seen_.size() >= n; });
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }
  std::vector<zxpipe::Answer> TakeHeld() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::move(held_);
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::vector<zxpipe::Answer> held_;
};

// A server of `handler` on the pipe of a host environment of the test's own.
struct Served {
  explicit Served(zxpipe::Handler& handler, bool identify = true) : server(handler) {
    zxpipe::ServerOptions options;
    options.pipeName = env.pipeName();
    options.threads = 2;
    options.identifyClients = identify;
    started = server.Start(options);
  }
  ~Served() { server.Stop(); }
  rig::HostEnvironment env;
  zxpipe::Server server;
  bool started = false;
};

// The SID of the user this process runs as.
std::string OwnUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buffer(size);
  std::string sid;
  char* text = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    sid = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return sid;
}

uint32_t ResultOf(const std::vector<uint8_t>& reply) {
  return reply.size() >= 4 ? GetU32(reply.data()) : UINT32_MAX;
}

TEST(PipeServer, ARequestReachesTheHandlerAndItsReplyComesBack) {
  RecordingHandler handler;
  Served s(handler);
  ASSERT_TRUE(s.started);
  std::vector<uint8_t> reply;
  ASSERT_TRUE(e2e::RawExchange(s.env.pipeName(), 10, 3, {'a', 'b', 'c'}, &reply));
  EXPECT_EQ(ResultOf(reply), 3u);
  ASSERT_TRUE(e2e::RawExchange(s.env.pipeName(), 9, 0, {}, &reply));
  EXPECT_EQ(ResultOf(reply), 0u);
  const std::vector<Seen> seen = handler.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].request.function, 10);
  EXPECT_EQ(seen[0].request.length, 3u);
  EXPECT_EQ(seen[0].body, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_FALSE(seen[0].dropped);
  // Connections are numbered from 1, in turn.
  EXPECT_EQ(seen[0].request.id + 1, seen[1].request.id);
}

TEST(PipeServer, EachRequestComesWithItsClientsProcessAndUser) {
  RecordingHandler handler;
  Served s(handler);
  ASSERT_TRUE(s.started);
  std::vector<uint8_t> reply;
  ASSERT_TRUE(e2e::RawExchange(s.env.pipeName(), 8, 0, {}, &reply));
  ASSERT_TRUE(handler.AwaitSeen(1));
  const Seen seen = handler.seen()[0];
  EXPECT_EQ(seen.request.client.processId, GetCurrentProcessId());
  const std::string user = OwnUser();
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(seen.user, user);
  EXPECT_EQ(seen.user.compare(0, 4, "S-1-"), 0) << seen.user;
  // Read once and kept, also after the connection has gone.
  EXPECT_EQ(seen.request.client.User(), user);
}

TEST(PipeServer, AClientInAnotherProcessIsThatProcess) {
  RecordingHandler handler;
  Served s(handler);
  ASSERT_TRUE(s.started);
  // zxhost connect: the library in another process calls function 8.
  char pipeId[16];
  snprintf(pipeId, sizeof(pipeId), "%08X", static_cast<unsigned>(s.env.block().pipeId));
  std::string command = "zxhost.exe --pipe-id " + std::string(pipeId) + " --suffix " +
                        s.env.block().pipeSuffix + " --log-root \"" + s.env.scratch() +
                        "zxhost-logs\\\\\" connect";
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &child))
      << GetLastError();
  const bool seen = handler.AwaitSeen(1);
  WaitForSingleObject(child.hProcess, kBoundMs);
  DWORD exitCode = 0;
  GetExitCodeProcess(child.hProcess, &exitCode);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  ASSERT_TRUE(seen);
  const Seen first = handler.seen()[0];
  EXPECT_EQ(first.request.function, 8);
  EXPECT_EQ(first.request.client.processId, child.dwProcessId);
  EXPECT_NE(first.request.client.processId, GetCurrentProcessId());
  EXPECT_EQ(first.user, OwnUser());
  EXPECT_EQ(exitCode, 0u);  // Tx_OleURLConnect() = 1
}

TEST(PipeServer, WithoutIdentifyingNoClientIsSaid) {
  RecordingHandler handler;
  Served s(handler, false);
  ASSERT_TRUE(s.started);
  std::vector<uint8_t> reply;
  ASSERT_TRUE(e2e::RawExchange(s.env.pipeName(), 8, 0, {}, &reply));
  ASSERT_TRUE(handler.AwaitSeen(1));
  EXPECT_EQ(handler.seen()[0].request.client.processId, 0u);
  EXPECT_EQ(handler.seen()[0].user, "");
}

TEST(PipeServer, ABodyTheHandlerWillNotTakeIsReadAndDropped) {
  RecordingHandler handler;
  Served s(handler);
  ASSERT_TRUE(s.started);
  std::vector<uint8_t> reply;
  const std::vector<uint8_t> body(200000, 'x');
  ASSERT_TRUE(e2e::RawExchange(s.env.pipeName(), 6, static_cast<uint32_t>(body.size()), body, &reply));
  ASSERT_TRUE(handler.AwaitSeen(1));
  EXPECT_TRUE(handler.seen()[0].dropped);
  EXPECT_TRUE(handler.seen()[0].body.empty());
  EXPECT_EQ(ResultOf(reply), 0u);  // answered, with nothing of the body kept
}

TEST(PipeServer, AHeaderTheHandlerRefusesClosesTheConnectionUnanswered) {
  RecordingHandler handler;
  handler.verdictPastLimit = zxpipe::Handler::Body::Close;
  Served s(handler);
  ASSERT_TRUE(s.started);
  std::vector<uint8_t> reply;
  EXPECT_FALSE(e2e::RawExchange(s.env.pipeName(), 6, 100, std::vector<uint8_t>(100, 'x'), &reply));
  EXPECT_TRUE(handler.seen().empty());
  // The server goes on serving.
  EXPECT_TRUE(e2e::RawExchange(s.env.pipeName(), 8, 0, {}, &reply));
}

TEST(PipeServer, AnAnswerMayComeLaterAndAStopClosesOnesThatNeverCome) {
  RecordingHandler handler;
  handler.holdAnswers = true;
  Served s(handler);
  ASSERT_TRUE(s.started);
  bool firstAnswered = false, secondAnswered = true;
  std::vector<uint8_t> firstReply, secondReply;
  std::thread first([&] {
    firstAnswered = e2e::RawExchange(s.env.pipeName(), 12, 0, {}, &firstReply);
  });
  ASSERT_TRUE(handler.AwaitSeen(1));
  std::thread second([&] {
    secondAnswered = e2e::RawExchange(s.env.pipeName(), 13, 0, {}, &secondReply);
  });
  ASSERT_TRUE(handler.AwaitSeen(2));
  // The first is answered from this thread, long after its request came.
  std::vector<zxpipe::Answer> held = handler.TakeHeld();
  ASSERT_EQ(held.size(), 2u);
  held[0](zxpipe::Reply::Of(zxservice::ResultReply(12, wire::kOleDone)));
  first.join();
  EXPECT_TRUE(firstAnswered);
  EXPECT_EQ(ResultOf(firstReply), wire::kOleDone);
  // The second never is: the stop closes its connection.
  s.server.Stop();
  second.join();
  EXPECT_FALSE(secondAnswered);
}

}  // namespace
