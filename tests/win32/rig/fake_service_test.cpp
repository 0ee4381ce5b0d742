// The fake service against a plain pipe client written here, so that the
// transport's tests are not built on a service that only agrees with the
// transport.
#include "rig/fake_service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the process id and a counter, so parallel test processes and later tests get pipes of
// their own. The service would not refuse a shared name: its instances would join the other's.
std::string UniquePipeName() {
  static LONG counter = 0;
  char name[96];
  snprintf(name, sizeof(name), "\\\\.\\pipe\\zx-fake-selftest-%lu-%ld", GetCurrentProcessId(),
           InterlockedIncrement(&counter));
  return name;
}

// A synchronous client end.
class Client {
 public:
  // Opens once, without waiting or retrying, so a busy pipe shows up as ERROR_PIPE_BUSY in
  // openError().
  explicit Client(const std::string& name)
      : pipe_(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr)),
        error_(pipe_ == INVALID_HANDLE_VALUE ? GetLastError() : 0) {}
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool open() const { return pipe_ != INVALID_HANDLE_VALUE; }
  DWORD openError() const { return error_; }
  HANDLE handle() const { return pipe_; }
  void Close() {
    if (open()) CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  }

  bool Send(const Bytes& bytes) {
    DWORD n = 0;
    return WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) &&
           n == bytes.size();
  }
  // Header and body go out in one write. Function 12 with five body bytes becomes 12 0 0 0, 5 0 0
  // 0 and the five bytes, 13 in all.
  bool SendRequest(int32_t function, const Bytes& body) {
    Bytes frame = rig::Le32s({static_cast<uint32_t>(function), static_cast<uint32_t>(body.size())});
    rig::Append(&frame, body);
    return Send(frame);
  }

  // One read of at most `size` bytes: what came, empty with *error set when
  // the read failed.
  Bytes ReadOnce(size_t size, DWORD* error) {
    Bytes bytes(size);
    DWORD n = 0;
    *error = 0;
    if (!ReadFile(pipe_, bytes.data(), static_cast<DWORD>(size), &n, nullptr)) {
      *error = GetLastError();
      n = 0;
    }
    bytes.resize(n);
    return bytes;
  }
  // Reads exactly `size` bytes unless the pipe fails first.
  Bytes ReadExactly(size_t size) {
    Bytes all;
    while (all.size() < size) {
      DWORD error = 0;
      const size_t want = size - all.size() < 2048 ? size - all.size() : 2048;
      const Bytes piece = ReadOnce(want, &error);
      // A failed read ends the loop and its error is dropped: callers see only a result shorter
      // than `size`.
      if (piece.empty()) break;
      rig::Append(&all, piece);
    }
    return all;
  }
  // Header then body of the announced length.
  Bytes ReadReply(uint32_t* announced) {
    // Bytes 0 to 3 are the function number, not checked here; 4 to 7 hold the length, low byte
    // first. The top one is made unsigned before its shift, since 0x80 << 24 does not fit an int.
    const Bytes header = ReadExactly(8);
    if (header.size() != 8) return Bytes();
    *announced = header[4] | header[5] << 8 | header[6] << 16 | static_cast<uint32_t>(header[7]) << 24;
    return ReadExactly(*announced);
  }

 private:
  // Declared before error_ because members are initialised in declaration order: error_ reads
  // GetLastError for the open that pipe_ has just made.
  HANDLE pipe_;
  DWORD error_;
};

class FakeServiceTest : public ::testing::Test {
 protected:
  std::string name_ = UniquePipeName();
};

TEST_F(FakeServiceTest, RecordsTheRequestAndAnswersAsScripted) {
  rig::FakeService service(name_, [](const rig::Request& r) {
    // The constant's four distinct bytes would expose a wrong byte order. 4 + 4 + 5 echoed bytes
    // give the 13 announced below.
    Bytes body = rig::Le32s({r.announcedLength, 0xA1B2C3D4});
    rig::Append(&body, r.body);
    return rig::Reply::Normal(body);
  });
  ASSERT_TRUE(service.listening());
  Client client(name_);
  ASSERT_TRUE(client.open()) << client.openError();
  ASSERT_TRUE(client.SendRequest(12, {1, 2, 3, 4, 5}));
  uint32_t announced = 0;
  const Bytes reply = client.ReadReply(&announced);
  EXPECT_EQ(announced, 13u);
  EXPECT_EQ(reply, (Bytes{5, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 1, 2, 3, 4, 5}));

  // No wait is needed: the service records a request before it calls the responder, so once the
  // reply is here the request is listed.
  const std::vector<rig::Request> requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].function, 12);
  EXPECT_EQ(requests[0].announcedLength, 5u);
  EXPECT_EQ(requests[0].body, (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(FakeServiceTest, WithoutResponderAnswersResultZeroToHeaderOnlyRequests) {
  rig::FakeService service(name_);
  Client client(name_);
  ASSERT_TRUE(client.open()) << client.openError();
  ASSERT_TRUE(client.SendRequest(8, {}));
  uint32_t announced = 99;
  EXPECT_EQ(client.ReadReply(&announced), rig::Le32s({0}));
  EXPECT_EQ(announced, 4u);
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].function, 8);
  EXPECT_TRUE(service.requests()[0].body.empty());
}

TEST_F(FakeServiceTest, ServesConnectionsOneAfterAnotherAndLargeReplies) {
  Bytes big(3 * 1024 * 1024 + 5);
  // i * 7 alone repeats every 256 bytes, so all 2048-byte pieces would look alike. i >> 11 adds
  // one per piece: byte 0 is 0, byte 2048 is 1, and a lost piece shows.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  // `big` is captured by reference and must outlive the service, whose threads run the responder;
  // declared first, it is destroyed last.
  rig::FakeService service(name_, [&big](const rig::Request&) { return rig::Reply::Normal(big); });
  for (int round = 0; round < 3; ++round) {
    // After a connection the pipe has no free instance until the listener makes the next one; an
    // open in that gap would fail with ERROR_PIPE_BUSY.
    ASSERT_TRUE(WaitNamedPipeA(name_.c_str(), NMPWAIT_WAIT_FOREVER));
    Client client(name_);
    ASSERT_TRUE(client.open()) << client.openError();
    ASSERT_TRUE(client.SendRequest(2, {'x'}));
    uint32_t announced = 0;
    EXPECT_TRUE(client.ReadReply(&announced) == big) << "round " << round;
  }
  EXPECT_EQ(service.requests().size(), 3u);
}

TEST_F(FakeServiceTest, TruncatedReplyBreaksThePipeAfterWhatWasSent) {
  rig::FakeService service(name_, [](const rig::Request&) {
    return rig::Reply::Truncated(100, Bytes(10, 0x5A));
  });
  Client client(name_);
  ASSERT_TRUE(client.open());
  ASSERT_TRUE(client.SendRequest(3, {}));
  DWORD error = 0;
  EXPECT_EQ(client.ReadOnce(8, &error), rig::Le32s({3, 100}));
  EXPECT_EQ(client.ReadOnce(100, &error), Bytes(10, 0x5A));  // short, not failed
  // The service closes only after FlushFileBuffers, which waits until the client has read
  // everything, so the break follows the ten bytes and cannot swallow them.
  EXPECT_TRUE(client.ReadOnce(100, &error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_F(FakeServiceTest, HeaderShortSendsPartOfTheHeaderThenBreaks) {
  rig::FakeService service(name_, [](const rig::Request&) { return rig::Reply::HeaderShort(3); });
  Client client(name_);
  ASSERT_TRUE(client.open());
  ASSERT_TRUE(client.SendRequest(13, {}));
  DWORD error = 0;
  EXPECT_EQ(client.ReadOnce(8, &error), (Bytes{13, 0, 0}));
  EXPECT_TRUE(client.ReadOnce(8, &error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_F(FakeServiceTest, CloseAfterRequestRecordsItAndSendsNothing) {
  rig::FakeService service(name_, [](const rig::Request&) { return rig::Reply::Close(); });
  Client client(name_);
  ASSERT_TRUE(client.open());
  ASSERT_TRUE(client.SendRequest(9, {}));
  DWORD error = 0;
  EXPECT_TRUE(client.ReadOnce(8, &error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].function, 9);
}

TEST_F(FakeServiceTest, BodyBrokenOffIsRecordedWithWhatCameAndNotAnswered) {
  rig::FakeService service(name_);
  {
    Client client(name_);
    ASSERT_TRUE(client.open());
    // Ten bytes announced, four sent. The service keeps reading for the other six until the
    // client's destructor, at the end of this scope, breaks the pipe; only then does it record the
    // request.
    Bytes frame = rig::Le32s({6, 10});
    rig::Append(&frame, Bytes{1, 2, 3, 4});
    ASSERT_TRUE(client.Send(frame));
  }
  ASSERT_TRUE(service.WaitForRequests(1, 10000));
  const rig::Request request = service.requests()[0];
  EXPECT_EQ(request.function, 6);
  EXPECT_EQ(request.announcedLength, 10u);
  EXPECT_EQ(request.body, (Bytes{1, 2, 3, 4}));
}

TEST_F(FakeServiceTest, HeldRepliesWaitForTheirEventSixtyFourAtOnce) {
  constexpr int kClients = 64;
  // Manual reset: one SetEvent lets all the waiting threads go, and any that reaches the wait
  // later as well.
  const HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  rig::FakeService service(name_, [release](const rig::Request& r) {
    rig::Reply reply = rig::Reply::Normal(r.body);
    reply.holdUntil = release;
    return reply;
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(WaitNamedPipeA(name_.c_str(), NMPWAIT_WAIT_FOREVER));
    clients.push_back(std::make_unique<Client>(name_));
    ASSERT_TRUE(clients.back()->open()) << i << " " << clients.back()->openError();
    ASSERT_TRUE(clients.back()->SendRequest(11, rig::Le32s({static_cast<uint32_t>(i)})));
  }
  ASSERT_TRUE(service.WaitForRequests(kClients, 10000));
  for (const auto& client : clients) {
    DWORD available = 1;
    ASSERT_TRUE(PeekNamedPipe(client->handle(), nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(available, 0u);
  }
  SetEvent(release);
  for (int i = 0; i < kClients; ++i) {
    uint32_t announced = 0;
    // Each body echoes its client's index, so a reply sent down the wrong connection would be
    // noticed.
    EXPECT_EQ(clients[i]->ReadReply(&announced), rig::Le32s({static_cast<uint32_t>(i)}));
  }
  clients.clear();
  CloseHandle(release);
}

TEST_F(FakeServiceTest, DestructorReleasesAHeldReplyAndReturns) {
  const HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Kept outside the inner scope because the client must outlive the service to see what its
  // destructor does to the connection.
  Client* client = nullptr;
  {
    rig::FakeService service(name_, [never](const rig::Request&) {
      rig::Reply reply = rig::Reply::Normal(rig::Le32s({1}));
      reply.holdUntil = never;
      return reply;
    });
    client = new Client(name_);
    ASSERT_TRUE(client->open());
    ASSERT_TRUE(client->SendRequest(11, {}));
    ASSERT_TRUE(service.WaitForRequests(1, 10000));
  }
  DWORD error = 0;
  // The destructor's stop event ends the hold with nothing written, and the connection thread then
  // closes its end.
  EXPECT_TRUE(client->ReadOnce(8, &error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  delete client;
  CloseHandle(never);
}

TEST_F(FakeServiceTest, BusyRefusesOpensUntilItEnds) {
  rig::FakeService service(name_);
  service.BeginBusy();
  {
    Client refused(name_);
    EXPECT_FALSE(refused.open());
    EXPECT_EQ(refused.openError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  }
  service.EndBusy();
  ASSERT_TRUE(WaitNamedPipeA(name_.c_str(), NMPWAIT_WAIT_FOREVER));
  Client client(name_);
  ASSERT_TRUE(client.open()) << client.openError();
  ASSERT_TRUE(client.SendRequest(8, {}));
  uint32_t announced = 0;
  EXPECT_EQ(client.ReadReply(&announced), rig::Le32s({0}));
  EXPECT_EQ(service.requests().size(), 1u);  // the instance held while busy sent nothing
}

TEST_F(FakeServiceTest, BusyWhileAClientIsConnectedStillRefusesTheNext) {
  rig::FakeService service(name_);
  Client first(name_);
  ASSERT_TRUE(first.open());
  // The listener may not have noticed `first` yet. If it has, a successor exists and BeginBusy
  // occupies that; if not, BeginBusy's own open fails with ERROR_PIPE_BUSY and it retries until
  // the listener has handled `first` without making a successor. No instance is free either way.
  service.BeginBusy();
  Client second(name_);
  EXPECT_EQ(second.openError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  service.EndBusy();
  ASSERT_TRUE(first.SendRequest(8, {}));
  uint32_t announced = 0;
  EXPECT_EQ(first.ReadReply(&announced), rig::Le32s({0}));
}

TEST_F(FakeServiceTest, ClientsThatLeaveAtOnceDoNotStopTheService) {
  rig::FakeService service(name_);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(WaitNamedPipeA(name_.c_str(), NMPWAIT_WAIT_FOREVER));
    // Closed again at the end of each round without sending, perhaps before the listener has
    // looked. Such a connection is still handed to a thread, whose header read fails, so nothing
    // is recorded and the final count is 1.
    Client gone(name_);
    ASSERT_TRUE(gone.open()) << i;
  }
  ASSERT_TRUE(WaitNamedPipeA(name_.c_str(), NMPWAIT_WAIT_FOREVER));
  Client client(name_);
  ASSERT_TRUE(client.open());
  ASSERT_TRUE(client.SendRequest(8, {}));
  uint32_t announced = 0;
  EXPECT_EQ(client.ReadReply(&announced), rig::Le32s({0}));
  EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
