// A named-pipe server on one I/O completion port: overlapped instances,
// always one (or more) waiting for the next client, each connection reading
// one request frame (the 8-byte header {function, body length}, then the
// body) and writing the one reply its Handler gives, at once or later. A
// reply held back (a download's outcome) costs no thread: the connection
// waits with nothing pending. A body buffer grows with the bytes that arrive,
// never by what the header announces. After its reply a connection stays
// open until the client closes its end, so the client can read every byte.
// Pure Win32; the service and the test rig's held service link it, the DLL
// does not.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zxpipe {

constexpr DWORD kPipeBuffer = 64 * 1024;
// Byte mode; clients on other machines are refused (local hosts only).
constexpr DWORD kPipeMode =
    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

// The process on the other end of a connection, and the user it runs as:
// what a handler can tell its clients apart by (ServerOptions::identifyClients).
class ClientIdentity {
 public:
  uint32_t processId = 0;  // GetNamedPipeClientProcessId; 0 when the system did not say

  // The client's user as a SID string ("S-1-5-21-..."), from the client's
  // token, which the server takes on for a moment: read when first asked,
  // as it costs a few system calls (under Wine about half a millisecond,
  // as much as a whole exchange), then kept. Empty when it cannot be read,
  // or once the connection has closed.
  std::string User() const;

  struct Lookup;  // the connection's pipe, and the user once read (pipe_server.cpp)
  std::shared_ptr<Lookup> lookup;
};

// A request as its header announced it, and who sent it.
struct Request {
  uint32_t id = 0;  // the connection's number, counting from 1
  int32_t function = 0;
  uint32_t length = 0;  // body length from the header
  ClientIdentity client;  // with ServerOptions::identifyClients, else empty (no process, no user)
};

// What a connection writes. The whole frame goes in one write: every read of
// the client is then filled completely, whatever pieces it reads in.
struct Reply {
  static Reply Of(std::vector<uint8_t> frame);
  // Bytes that stay as they are until the write is done (a frame kept for
  // the next request alike).
  static Reply Shared(std::shared_ptr<const std::vector<uint8_t>> frame);
  // No reply: the connection is closed.
  static Reply Drop();

  const uint8_t* data() const { return shared ? shared->data() : frame.data(); }
  size_t size() const { return shared ? shared->size() : frame.size(); }

  std::vector<uint8_t> frame;
  std::shared_ptr<const std::vector<uint8_t>> shared;  // when set, the bytes written
  size_t sendLength = SIZE_MAX;  // bytes written from the front: all unless fewer
  bool closeWhenRead = false;    // close once the client has read them (no waiting for its close)
  bool drop = false;
};

// Answers one request, once, from any thread, now or later (but not after
// the Server is gone; after Stop the reply is dropped).
using Answer = std::function<void(Reply)>;

// What the handler keeps for one connection; it goes when the connection does.
class Session {
 public:
  virtual ~Session() = default;
};

class Handler {
 public:
  enum class Body {
    Read,   // read the body and hand it on
    Drop,   // read the body and drop it; OnRequest gets it with `dropped` set
    Close,  // close the connection, no reply
  };
  virtual ~Handler() = default;
  virtual std::unique_ptr<Session> NewSession() { return nullptr; }
  // The header is in.
  virtual Body OnHeader(Session* session, const Request& request) = 0;
  // The body buffer would grow to `total` bytes; false: the rest of the body
  // is read and dropped (OnRequest then has `dropped` set).
  virtual bool GrowBody(Session* session, const Request& request, size_t total) {
    (void)session, (void)request, (void)total;
    return true;
  }
  // The whole request is in; `answer` is called exactly once, now or later
  // (a connection whose answer never comes is closed when the server stops).
  virtual void OnRequest(Session* session, const Request& request, std::vector<uint8_t> body,
                         bool dropped, Answer answer) = 0;
  // The reply is about to be written (on a server thread); it may be reshaped.
  virtual void OnReply(Session* session, const Request& request, Reply& reply) {
    (void)session, (void)request, (void)reply;
  }
  // The reply is written.
  virtual void OnWritten(Session* session, const Request& request) {
    (void)session, (void)request;
  }
  // A line about the server itself (an instance that cannot be made, a
  // connection closed on an error).
  virtual void Log(const char* line) { (void)line; }
};

struct ServerOptions {
  std::string pipeName;
  int threads = 1;    // threads serving the port
  int listeners = 1;  // instances waiting for a client at once
  // The first instance takes FILE_FLAG_FIRST_PIPE_INSTANCE: no other server
  // owns the name.
  bool firstInstance = true;
  // False: no instance until Listen() (the name is held by someone else meanwhile).
  bool listenAtStart = true;
  // Each request's client (Request::client): its process id, read once the
  // header has come, and its user when a handler asks.
  bool identifyClients = false;
};

class Server {
 public:
  explicit Server(Handler& handler);
  // Stops, then frees every connection record.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // False (GetLastError says why) when the port, the threads or the first
  // instances could not be made.
  bool Start(const ServerOptions& options);
  // One more instance waiting for a client, retried for a few seconds while
  // none can be made.
  void Listen();
  // Runs `task` on a server thread.
  bool Post(std::function<void()> task);
  // Lets the replies being written go out (bounded), cancels every read
  // still waiting (the listeners' too), stops the threads, and closes every
  // pipe. A connection still waiting for its answer is closed unanswered.
  void Stop();

  // The server's own records (pipe_server.cpp).
  struct Connection;
  struct State;

 private:
  State* state_;
};

}  // namespace zxpipe
