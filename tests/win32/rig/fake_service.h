// A scriptable download service for the tests: a named-pipe server (byte
// mode, unlimited instances, each connection on a thread of its own) inside
// the test process. It records every request frame and answers as the test
// says.
//
//   rig::FakeService service(env.pipeName());
//   service.SetResponder([](const rig::Request& r) {
//     return rig::Reply::Normal(rig::Le32s({7}));
//   });
//   ... call the DLL ...
//   ASSERT_EQ(service.requests().size(), 1u);
//   EXPECT_EQ(service.requests()[0].function, 12);
//
// Without a responder every request is answered with the 4-byte result 0.
// The hostile tests drive it with generated replies of every kind below
// (tests/win32/reliability/hostile_model.h).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace rig {

// One request frame as it arrived.
struct Request {
  int32_t function;
  uint32_t announcedLength;     // the header's length field
  std::vector<uint8_t> body;    // the body bytes received
};

// How one connection is answered.
struct Reply {
  enum class Kind {
    Normal,             // header announcing body.size(), then the body
    Truncated,          // header announcing `announced`, then only `body`, then close
    CloseAfterRequest,  // read the request, then close without a reply
    HeaderShort,        // write only `announced` (< 8) bytes of a header, then close
    Excess,             // header announcing `announced` (fewer than body.size()), then
                        // the whole body; open until the client closes
  };
  // Normal: the service keeps its end open until the client closes, so the
  // whole reply is always there to be read. Truncated and HeaderShort close
  // as soon as the client has read every byte sent: a read of a piece that
  // was only partly sent returns short, a read issued for bytes never sent
  // sees the pipe break. Header and body always go in one write, so every
  // read of at most what was sent is filled completely. The reply header's
  // first field repeats the request's function number.
  Kind kind = Kind::Normal;
  std::vector<uint8_t> body;
  uint32_t announced = 0;
  // When set, the reply is held back until this event is signalled (the
  // request is recorded at once). The test owns the event.
  HANDLE holdUntil = nullptr;
  // Normal only: when set, the header goes out first and the body only once
  // this event is signalled (the test owns the event).
  HANDLE bodyHoldUntil = nullptr;

  static Reply Normal(std::vector<uint8_t> body) {
    Reply r;
    r.body = std::move(body);
    return r;
  }
  static Reply Truncated(uint32_t announced, std::vector<uint8_t> body) {
    Reply r;
    r.kind = Kind::Truncated;
    r.announced = announced;
    r.body = std::move(body);
    return r;
  }
  static Reply Close() {
    Reply r;
    r.kind = Kind::CloseAfterRequest;
    return r;
  }
  // The header announces fewer bytes than follow: the client takes what was
  // announced and leaves the rest unread.
  static Reply Excess(uint32_t announced, std::vector<uint8_t> body) {
    Reply r;
    r.kind = Kind::Excess;
    r.announced = announced;
    r.body = std::move(body);
    return r;
  }
  // Only the first `bytes` (< 8) bytes of a header announcing `body`.
  static Reply HeaderShort(uint32_t bytes, std::vector<uint8_t> body = {}) {
    Reply r;
    r.kind = Kind::HeaderShort;
    r.announced = bytes;
    r.body = std::move(body);
    return r;
  }
};

// Called once per complete request, on that connection's thread; calls are
// serialised, so a responder needs no lock of its own. It must not block:
// hold a reply with `holdUntil` instead.
using Responder = std::function<Reply(const Request&)>;

class FakeService {
 public:
  explicit FakeService(const std::string& pipeName, Responder responder = Responder());
  ~FakeService();  // stops listening, releases held replies' threads, joins
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // True once the first pipe instance exists.
  bool listening() const;
  void SetResponder(Responder responder);

  // Every request so far, in arrival order. A request whose client broke
  // off inside the body is recorded with the bytes that came (and is not
  // answered); one that broke off inside the header is not recorded.
  std::vector<Request> requests() const;
  // The requests recorded since the last take, in arrival order; the record
  // is emptied (long runs check each exchange without copying all of them).
  std::vector<Request> TakeRequests();
  // Waits until at least `count` requests have arrived (since the last
  // TakeRequests); false on timeout.
  bool WaitForRequests(size_t count, DWORD timeoutMs) const;

  // Waits until no connection is being served or about to be, and closes the
  // handles of the connection threads that ended; false on timeout. A quiet
  // service holds a fixed set of handles, so a test can count the process's
  // handles around a call.
  bool WaitIdle(DWORD timeoutMs);

  // While busy, every pipe instance is occupied, so a client's open fails
  // with ERROR_PIPE_BUSY and it has to wait; EndBusy frees one again.
  void BeginBusy();
  void EndBusy();

 private:
  struct State;
  State* state_;
};

// Little-endian 32-bit fields, for building reply bodies and expected
// request bodies.
std::vector<uint8_t> Le32s(std::initializer_list<uint32_t> fields);
// Appends bytes (a string's characters, without terminator).
void Append(std::vector<uint8_t>* to, const std::string& bytes);
void Append(std::vector<uint8_t>* to, const std::vector<uint8_t>& bytes);
void AppendLe32(std::vector<uint8_t>* to, uint32_t value);

}  // namespace rig
