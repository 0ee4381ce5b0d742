// What the download engine's native tests give it instead of the system: a
// download folder in memory (with a disk that fills, files held by another
// process, moves refused), a clock that jumps when the engine sleeps, threads
// the test joins, and a web of scripted answers served as bytes on scripted
// connections, which the service's own HTTP client (http11_client.h: its
// pool of keep-alive connections, the redirects, the head and body readers)
// reads; the web records every request, counts the connections, can close
// the idle ones as a server does, and can hold an answer until the test lets
// it go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/engine/download_engine.h"
#include "service/engine/engine_ports.h"
#include "service/engine/memory_budget.h"
#include "service/http/byte_stream.h"
#include "service/http/http11_client.h"
#include "service/http/http_get.h"

namespace enginerig {

class MemoryFolder : public zxservice::DownloadFolder {
 public:
  struct File {
    std::string bytes;
    int64_t written = 0;  // file-time ticks
  };

  // What the folder holds now (a copy), and one file's bytes.
  std::map<std::string, File> Files();
  bool Has(const std::string& name);
  std::string Bytes(const std::string& name);
  void Put(const std::string& name, const std::string& bytes, int64_t written = 0);

  // Faults: a disk that holds this many bytes in all (then a short write,
  // then ERROR_DISK_FULL); names another process holds open, names that
  // open a device; moves refused with this error so many times; small
  // files that cannot be written.
  void SetDiskBytes(size_t bytes);
  void HoldElsewhere(const std::string& name);
  void MakeDevice(const std::string& name);
  void RefuseMoves(uint32_t error, int times);
  void RefuseSmallWrites(uint32_t error);
  // A name that is a link (or a file of several names): opened, read and
  // written through by nothing; Remove takes the name away.
  void MakeLinked(const std::string& name);

  void List(const std::string& pattern, const std::function<void(const Entry&)>& each) override;
  bool ReadSmall(const std::string& name, size_t limit, std::string* text) override;
  bool WriteSmall(const std::string& name, const std::string& text, uint32_t* error) override;
  bool Replace(const std::string& from, const std::string& to, uint32_t* error) override;
  bool MoveToFree(const std::string& from, const std::string& to, uint32_t* error) override;
  bool Exists(const std::string& name) override;
  // Records the folders made (their names and users); refused for a name
  // in RefuseFolder.
  bool MakeUserFolder(const std::string& name, const std::string& user, uint32_t* error) override;
  std::map<std::string, std::string> UserFolders();
  void RefuseFolder(const std::string& name);
  void Remove(const std::string& name) override;
  Opened OpenPartial(const std::string& name, std::unique_ptr<zxservice::PartialFile>* file,
                     uint64_t* size, uint32_t* error) override;

 private:
  friend class MemoryPartialFile;
  size_t UsedLocked() const;
  std::mutex lock_;
  std::map<std::string, File> files_;
  size_t diskBytes_ = SIZE_MAX;
  std::set<std::string> heldElsewhere_, devices_, linked_, refusedFolders_;
  std::map<std::string, std::string> userFolders_;
  uint32_t moveError_ = 0;
  int moveRefusals_ = 0;
  uint32_t smallWriteError_ = 0;
};

// The sidecars' keyed check with a key of the test's own: not HMAC, a
// keyed hash that only the same key gives again (what the engine relies on).
class TestSigner : public zxservice::SidecarSigner {
 public:
  explicit TestSigner(std::string key = "the service's key") : key_(std::move(key)) {}
  bool Sign(const std::string& text, std::string* check) override;

 private:
  std::string key_;
};

// The host the tests start downloads from, and another process of its
// user, and a host of another user.
extern const zxservice::DownloadOwner kHost;
extern const zxservice::DownloadOwner kSameUser;
extern const zxservice::DownloadOwner kOtherUser;

class FakeClock : public zxservice::EngineClock {
 public:
  uint64_t NowMs() override { return now_; }
  void Sleep(uint32_t ms) override;
  int64_t FileTimeNow() override { return fileTime_; }
  void SetFileTime(int64_t ticks) { fileTime_ = ticks; }
  uint64_t slept() const { return slept_; }
  // Called in each Sleep, on the sleeping thread (a back-off): set before
  // the engine runs.
  std::function<void()> onSleep;

 private:
  std::atomic<uint64_t> now_{1000000};
  std::atomic<uint64_t> slept_{0};
  std::atomic<int64_t> fileTime_{0};
};

class TestThreads : public zxservice::EngineThreads {
 public:
  ~TestThreads() override { JoinAll(); }
  bool Start(std::function<void()> run, uint32_t* error) override;
  uint32_t CurrentId() override { return 7; }
  void JoinAll();
  void FailStarts(bool fail) { fail_ = fail; }
  size_t started() const { return started_; }

 private:
  std::mutex lock_;
  std::vector<std::thread> threads_;
  std::atomic<bool> fail_{false};
  std::atomic<size_t> started_{0};
};

// An answer of the scripted web. A whole answer leaves its connection open
// for the next request unless its head says otherwise (HTTP/1.0, or
// Connection: close), as a server keeps a connection alive.
struct Answer {
  std::string head;  // status line and header lines, "\r\n" between them, no empty line
  std::string body;
  enum class End {
    kWhole,          // the body, whole
    kCut,            // the connection ends after `cutAt` bytes of the body
    kDropped,        // the connection breaks after `cutAt` bytes
    kStalled,        // no byte after `cutAt` bytes, for the stall timeout
    kNoConnection,   // the connection is reset before any byte of an answer
    kTlsCut,         // over TLS: the connection ends after `cutAt` bytes without the close_notify
  };
  End end = End::kWhole;
  size_t cutAt = 0;
  bool hold = false;  // waits until the web lets its held answers go (or the GET is cancelled)
  // Held after this many bytes of the body, until the web lets its held
  // answers go (or the GET is cancelled).
  size_t holdAt = SIZE_MAX;
};

// `a`, ending as `end` after `cutAt` bytes of its body.
Answer Ended(Answer a, Answer::End end, size_t cutAt);
// A 200 with Content-Length and the given extra header lines.
Answer Ok(const std::string& body, const std::string& headers = std::string());
// A 206 of `body`, the bytes from `from` of a file of `total` bytes.
Answer Partial(const std::string& body, uint64_t from, uint64_t total,
               const std::string& headers = std::string());
Answer Status(int status, const std::string& headers = std::string());

// What a request asked.
struct Request {
  std::string url;
  uint64_t from = 0;     // the Range's first byte; 0: no Range
  std::string ifRange;
  uint64_t knownTotal = UINT64_MAX;  // what the GET was told of the file's size (no header carries it)
  size_t connection = 0;             // the connection it came on, counted from 1
  std::string connectedTo;           // "HOST:PORT" that connection was opened to
  std::string target;                // the request line's target as sent
  std::string proxyAuthorization;    // the header, when sent
};

class ScriptedConnection;

class ScriptedWeb : public zxservice::Connector {
 public:
  ScriptedWeb();
  ~ScriptedWeb() override;
  // The answers to `url`, one per request in turn; the last one answers
  // every request after it. A URL without answers is 404; a CONNECT
  // ("CONNECT HOST:PORT") without answers is 200, and the connection is
  // then a tunnel to that server.
  void Serve(const std::string& url, std::vector<Answer> answers);
  std::vector<Request> Requests();
  // Lets every held answer go, and those to come.
  void Release();
  // Waits (bounded) until `n` requests have come.
  bool AwaitRequests(size_t n);
  // The connections the client has opened.
  size_t connections();
  // Every server closes the connections that wait idle for a request now
  // (the next request on one finds it closed before any answer).
  void CloseIdleConnections();
  // The service's own client over this web (made at the first call; its
  // pool's idle time by `clock` when given).
  zxservice::HttpGetter Getter(zxservice::EngineClock* clock = nullptr,
                               zxservice::ClientSettings settings = zxservice::ClientSettings());
  zxservice::Http11Client& client() { return *client_; }

  zxservice::StreamStatus Connect(const std::string& host, uint16_t port, uint32_t stallMs,
                                  zxservice::HttpCancel* cancel,
                                  std::unique_ptr<zxservice::Connection>* out,
                                  uint32_t* error) override;

 private:
  friend class ScriptedConnection;
  // The answer to a request read from connection `number`, recorded.
  Answer Take(const Request& request);
  Answer Next(const std::string& url);
  // Waits while `a` is held and not released nor cancelled.
  void AwaitRelease(const Answer& a, zxservice::HttpCancel* cancel);

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::vector<Request> requests_;
  bool released_ = false;
  size_t connections_ = 0;
  std::set<ScriptedConnection*> open_;
  std::unique_ptr<zxservice::Http11Client> client_;
};

// An engine on these ports, its lines collected (its numbers file not read
// yet: LoadNumbers); it is stopped and its threads are joined when it goes.
class EngineUnderTest {
 public:
  explicit EngineUnderTest(zxservice::EngineOptions options = Options());
  ~EngineUnderTest();
  static zxservice::EngineOptions Options();  // the folder "C:\dl\", small bounds, 10 ms back-off

  zxservice::DownloadEngine& engine() { return *engine_; }
  MemoryFolder folder;
  TestSigner signer;
  FakeClock clock;
  TestThreads threads;
  ScriptedWeb web;
  zxservice::MemoryBudget budget;

  // Starts `url` for kHost (accepted, or the test fails) and returns its number.
  uint32_t Start(const std::string& url, const std::string& stayOn = std::string());
  // The value download `number` ends with, as `caller` waits for it (waits,
  // bounded: UINT32_MAX when it did not end; UINT32_MAX - status for
  // another status).
  uint32_t AwaitValue(uint32_t number, const zxservice::DownloadOwner& caller = kHost);
  // The sidecar this service would write: `url`'s first `length` bytes,
  // with `validator`, under its key.
  std::string SignedSidecar(const std::string& url, const std::string& validator, uint64_t length);
  // Start, then AwaitValue.
  uint32_t Download(const std::string& url, const std::string& stayOn = std::string());
  std::vector<std::string> Lines();
  // True when a line holds `text` (and when not, the lines go to the test's output).
  bool Logged(const std::string& text);
  // Logged, waited for (bounded): a line a download thread writes after its waiters are answered.
  bool AwaitLogged(const std::string& text);
  // Stops the engine and joins its threads (the destructor does too).
  void Stop();

 private:
  std::unique_ptr<zxservice::DownloadEngine> engine_;
  std::mutex lock_;
  std::vector<std::string> lines_;
  bool stopped_ = false;
};

}  // namespace enginerig
