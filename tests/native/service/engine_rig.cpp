/*
 * Runs a DownloadEngine against a folder held in memory, a scripted web, a clock whose sleeps
 * return at once and real threads that can be joined. EngineUnderTest plugs these into the
 * engine's ports. A GET goes through an Http11Client whose connections are ScriptedConnections:
 * each turns the bytes sent into a Request, takes the next Answer from ScriptedWeb and plays it
 * back through Receive. Folder and web each guard their state with one mutex, since the test's
 * thread and the engine's both reach them. A URL must be served before its download starts, or it
 * gets a 404; Stop ends the engine before its threads are joined.
 */
#include "engine_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "service/engine/download_files.h"
#include "service/http/http_response.h"
#include "service/http/url_encode.h"
#include "wire/values.h"

namespace enginerig {

using namespace zxservice;

namespace {

constexpr uint32_t kDiskFull = 112;
// The longest real time AwaitRequests, AwaitValue and AwaitLogged wait, so a test whose event
// doesn't come fails rather than hangs.
constexpr auto kBound = std::chrono::seconds(20);

// Only the first star is a wildcard; without one the names must be equal. The length check keeps
// head and tail from sharing characters: "ab*ba" needs four, so "aba" doesn't match although it
// starts and ends right.
bool Matches(const std::string& pattern, const std::string& name) {
  const size_t star = pattern.find('*');
  if (star == std::string::npos) return pattern == name;
  const std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  return name.size() >= head.size() + tail.size() && name.compare(0, head.size(), head) == 0 &&
         name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// ---- The folder ----------------------------------------------------------------

class MemoryPartialFile : public PartialFile {
 public:
  // Keeps a reference to the folder and looks the file up by name on each call, so the folder must
  // outlive it.
  MemoryPartialFile(MemoryFolder& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  bool Truncate(uint64_t size, uint32_t*) override {
    std::lock_guard<std::mutex> hold(folder_.lock_);
    // Cuts the file, or grows it with zero bytes, and puts the write position at its new end, so
    // what is written next is appended.
    folder_.files_[name_].bytes.resize(size);
    at_ = size;
    return true;
  }
  bool Write(const uint8_t* bytes, size_t length, size_t* written, uint32_t* error) override {
    std::lock_guard<std::mutex> hold(folder_.lock_);
    const size_t used = folder_.UsedLocked();
    // Room is counted over all the folder's files, not this one alone, and stays at zero when the
    // disk was set smaller than what is already there.
    const size_t room = folder_.diskBytes_ > used ? folder_.diskBytes_ - used : 0;
    *error = 0;
    // As under Wine: a full disk shows first as a short write with no error.
    if (room == 0 && fullOnce_) {
      *written = 0;
      *error = kDiskFull;
      return false;
    }
    const size_t n = std::min(room, length);
    // With 10 bytes of disk, 7 used and 5 to write, this call writes 3 and succeeds; the next
    // finds no room and fails with kDiskFull. If there was no room from the start, the first call
    // succeeds with 0 written, so callers must look at the count.
    if (n < length) fullOnce_ = true;
    std::string& file = folder_.files_[name_].bytes;
    // Grown first, as the replace below must find its n bytes there to overwrite; bytes past them
    // stay as they were.
    if (file.size() < at_ + n) file.resize(at_ + n);
    file.replace(at_, n, reinterpret_cast<const char*>(bytes), n);
    at_ += n;
    *written = n;
    return true;
  }
  bool Flush(uint32_t*) override { return true; }
  bool Close(uint32_t*) override { return true; }

 private:
  MemoryFolder& folder_;
  const std::string name_;
  uint64_t at_ = 0;
  // Set by the first short write and kept per opened file: a file opened anew gets its own short
  // write before the error.
  bool fullOnce_ = false;
};

std::map<std::string, MemoryFolder::File> MemoryFolder::Files() {
  std::lock_guard<std::mutex> hold(lock_);
  return files_;
}

bool MemoryFolder::Has(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  return files_.count(name) != 0;
}

std::string MemoryFolder::Bytes(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = files_.find(name);
  return it == files_.end() ? std::string() : it->second.bytes;
}

void MemoryFolder::Put(const std::string& name, const std::string& bytes, int64_t written) {
  std::lock_guard<std::mutex> hold(lock_);
  files_[name] = File{bytes, written};
}

// Takes effect at the next write; files already larger than the new size are kept whole.
void MemoryFolder::SetDiskBytes(size_t bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  diskBytes_ = bytes;
}

void MemoryFolder::HoldElsewhere(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  heldElsewhere_.insert(name);
}

void MemoryFolder::MakeDevice(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  devices_.insert(name);
}

// The name gets a file entry as well as the mark, so Has, Exists and List see it while ReadSmall,
// WriteSmall and OpenPartial refuse it. Its known text lets a test check that nothing wrote
// through the link.
void MemoryFolder::MakeLinked(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  linked_.insert(name);
  files_[name] = File{"what the link leads to", 0};
}

// The next `times` calls of MoveToFree fail with `error`, then moves work again; Replace isn't
// affected.
void MemoryFolder::RefuseMoves(uint32_t error, int times) {
  std::lock_guard<std::mutex> hold(lock_);
  moveError_ = error;
  moveRefusals_ = times;
}

// Holds until it is set again; an error of 0 lets small writes through.
void MemoryFolder::RefuseSmallWrites(uint32_t error) {
  std::lock_guard<std::mutex> hold(lock_);
  smallWriteError_ = error;
}

// The caller holds lock_. Taking it here would deadlock, as a std::mutex can't be locked twice by
// one thread.
size_t MemoryFolder::UsedLocked() const {
  size_t used = 0;
  for (const auto& f : files_) used += f.second.bytes.size();
  return used;
}

// The matches are copied under the lock and handed out after it is released, so `each` may call
// back into the folder, to remove an entry for instance. It sees the folder as it was when the
// listing began, in name order.
void MemoryFolder::List(const std::string& pattern, const std::function<void(const Entry&)>& each) {
  std::vector<Entry> found;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& f : files_) {
      if (Matches(pattern, f.first)) found.push_back(Entry{f.first, f.second.written});
    }
  }
  for (const Entry& e : found) each(e);
}

bool MemoryFolder::ReadSmall(const std::string& name, size_t limit, std::string* text) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = files_.find(name);
  // The limit itself is already too long: with a limit of 100, 99 bytes are read and 100 refused.
  // On a refusal `text` is left untouched.
  if (it == files_.end() || devices_.count(name) != 0 || linked_.count(name) != 0 ||
      it->second.bytes.size() >= limit)
    return false;
  *text = it->second.bytes;
  return true;
}

bool MemoryFolder::WriteSmall(const std::string& name, const std::string& text, uint32_t* error) {
  std::lock_guard<std::mutex> hold(lock_);
  // A link is reported as kErrorLinked even when RefuseSmallWrites has set another error.
  if (smallWriteError_ != 0 || linked_.count(name) != 0) {
    *error = linked_.count(name) != 0 ? kErrorLinked : smallWriteError_;
    return false;
  }
  // Only the bytes change: an existing file keeps its written time.
  files_[name].bytes = text;
  return true;
}

bool MemoryFolder::Replace(const std::string& from, const std::string& to, uint32_t* error) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = files_.find(from);
  if (it == files_.end()) {
    *error = 2;
    return false;
  }
  // A rename takes the place of a link at `to`.
  linked_.erase(to);
  // Overwrites whatever stands at `to`, unlike MoveToFree. Adding an entry to a std::map leaves
  // `it` valid, so the copy can come before the erase.
  files_[to] = it->second;
  files_.erase(from);
  return true;
}

bool MemoryFolder::MoveToFree(const std::string& from, const std::string& to, uint32_t* error) {
  std::lock_guard<std::mutex> hold(lock_);
  // Refusals are used up before the names are looked at, so a move that would fail anyway still
  // counts as one.
  if (moveRefusals_ > 0) {
    --moveRefusals_;
    *error = moveError_;
    return false;
  }
  auto it = files_.find(from);
  if (it == files_.end()) {
    *error = 2;
    return false;
  }
  // A taken name is an error and both files stay as they were; the caller has to choose another
  // name.
  if (files_.count(to) != 0) {
    *error = kErrorAlreadyExists;
    return false;
  }
  files_[to] = it->second;
  files_.erase(from);
  return true;
}

bool MemoryFolder::MakeUserFolder(const std::string& name, const std::string& user, uint32_t* error) {
  std::lock_guard<std::mutex> hold(lock_);
  if (refusedFolders_.count(name) != 0) {
    *error = kErrorLinked;
    return false;
  }
  // Asking again for the same folder replaces the user recorded for it.
  userFolders_[name] = user;
  return true;
}

std::map<std::string, std::string> MemoryFolder::UserFolders() {
  std::lock_guard<std::mutex> hold(lock_);
  return userFolders_;
}

void MemoryFolder::RefuseFolder(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  refusedFolders_.insert(name);
}

bool MemoryFolder::Exists(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  return files_.count(name) != 0;
}

void MemoryFolder::Remove(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  // A name that isn't there is no error. Marks from MakeDevice and HoldElsewhere outlast the file,
  // so a later OpenPartial of the name is still refused.
  files_.erase(name);
  linked_.erase(name);
}

DownloadFolder::Opened MemoryFolder::OpenPartial(const std::string& name,
                                                 std::unique_ptr<PartialFile>* file, uint64_t* size,
                                                 uint32_t*) {
  std::lock_guard<std::mutex> hold(lock_);
  // The three refusals come before anything is touched: `file` and `size` stay unset and no entry
  // is made. Past them, a missing file is created empty. The new PartialFile writes from byte 0
  // until Truncate moves it, so resuming at `size` needs Truncate(size) first.
  if (heldElsewhere_.count(name) != 0) return Opened::kHeldElsewhere;
  if (devices_.count(name) != 0) return Opened::kNotADiskFile;
  if (linked_.count(name) != 0) return Opened::kLinked;
  *size = files_[name].bytes.size();
  file->reset(new MemoryPartialFile(*this, name));
  return Opened::kFile;
}

// ---- The sidecars' check ---------------------------------------------------------

const DownloadOwner kHost{"S-1-5-21-1-2-3-1001", 100};
// Shares its first field with kHost and differs in the second, while kOtherUser differs in both.
// The progress test relies on this: kSameUser sees the downloads kHost started, kOtherUser sees
// none.
const DownloadOwner kSameUser{"S-1-5-21-1-2-3-1001", 200};
const DownloadOwner kOtherUser{"S-1-5-21-1-2-3-1002", 300};

// Four FNV-1a hashes over the key, a newline and the text, each started from a different seed and
// written as 16 hex digits, give a check of 64 characters. The same key and text give the same
// check, so a test can sign a sidecar the engine will accept.
bool TestSigner::Sign(const std::string& text, std::string* check) {
  check->clear();
  for (uint64_t round = 0; round < 4; ++round) {
    uint64_t h = 14695981039346656037ull ^ round;
    for (unsigned char c : key_ + '\n' + text) {
      h ^= c;
      h *= 1099511628211ull;
    }
    char hex[17];
    snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(h));
    *check += hex;
  }
  return true;
}

// ---- Clock and threads -------------------------------------------------------

void FakeClock::Sleep(uint32_t ms) {
  // Called before the time moves, so a hook sees the engine in the middle of its wait, as the
  // retry test does when it reads Progress during the back-off.
  if (onSleep) onSleep();
  // No real time passes: a back-off of 4,000 ms only adds 4,000 to the clock.
  now_ += ms;
  slept_ += ms;
  std::this_thread::yield();
}

bool TestThreads::Start(std::function<void()> run, uint32_t* error) {
  if (fail_) {
    *error = kErrorNotEnoughMemory;
    return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  threads_.emplace_back(std::move(run));
  ++started_;
  return true;
}

void TestThreads::JoinAll() {
  // The threads are joined without the lock, so one still running can start another; the loop goes
  // round until none was added. It mustn't be called from one of these threads, which would then
  // join itself.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> hold(lock_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (std::thread& t : threads) t.join();
  }
}

// ---- The web ----------------------------------------------------------------------

Answer Ended(Answer a, Answer::End end, size_t cutAt) {
  a.end = end;
  // Counts bytes of the body, not of the head, and matters only for an end other than kWhole.
  // Ok("hello") cut at 2 still announces a length of 5 but sends "he".
  a.cutAt = cutAt;
  return a;
}

// `headers` is given without a line break at either end. The head has no closing blank line;
// ScriptedConnection adds it when it answers.
Answer Ok(const std::string& body, const std::string& headers) {
  Answer a;
  a.head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           (headers.empty() ? "" : "\r\n" + headers);
  a.body = body;
  return a;
}

// The range's end is inclusive: 3 bytes from 2 of a total of 5 give "bytes 2-4/5". The body needs
// at least one byte, or the end would fall before the start.
Answer Partial(const std::string& body, uint64_t from, uint64_t total, const std::string& headers) {
  Answer a;
  a.head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
           std::to_string(from + body.size() - 1) + "/" + std::to_string(total) +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           (headers.empty() ? "" : "\r\n" + headers);
  a.body = body;
  return a;
}

Answer Status(int status, const std::string& headers) {
  Answer a;
  a.head = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 0" +
           (headers.empty() ? "" : "\r\n" + headers);
  return a;
}

// ---- The scripted web ----------------------------------------------------------

namespace {

// What the GET being made on this thread was told of the file's size: no
// header carries it, so the web learns it from the getter.
thread_local uint64_t t_knownTotal = UINT64_MAX;

// Starts after the first line break, so the request line is never taken for a header. Names match
// in any case and the first match wins; an absent header and an empty one both give an empty
// string.
std::string HeaderOf(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const size_t start = at + 2, end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && AsciiLowered(line.substr(0, colon)) == AsciiLowered(name)) {
      const size_t value = line.find_first_not_of(' ', colon + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
    at = end;
  }
  return std::string();
}

}  // namespace

// One connection to the scripted web: the request's bytes read as they
// come, the answer's handed out in pieces of at most 1,000 bytes, then the
// end its script says; a whole answer that keeps the connection leaves it
// idle for the next request.
class ScriptedConnection : public Connection, public ByteStream {
 public:
  ScriptedConnection(ScriptedWeb& web, size_t number, std::string connectedTo)
      : web_(web), number_(number), connectedTo_(std::move(connectedTo)) {}
  ~ScriptedConnection() override {
    // Takes the web's lock, so a connection mustn't be destroyed by code that holds it.
    std::lock_guard<std::mutex> hold(web_.lock_);
    web_.open_.erase(this);
  }

  void Watch(uint32_t, HttpCancel* cancel) override { cancel_ = cancel; }
  ByteStream& stream() override { return *this; }
  TlsOpen StartTls(const std::string&, uint32_t*) override {
    // No handshake takes place; from here on Answered builds https URLs for the requests it reads.
    tls_ = true;
    return TlsOpen::Ready;
  }
  void Close() override {}
  uint32_t error() const override { return error_; }

  StreamStatus Send(const uint8_t* data, size_t size) override {
    request_.append(reinterpret_cast<const char*>(data), size);
    // A request may come in several sends and is answered once its blank line is in. Bytes after
    // that are kept as the start of the next request, so a request with a body isn't supported.
    const size_t end = request_.find("\r\n\r\n");
    if (end == std::string::npos) return StreamStatus::Ok;
    const std::string head = request_.substr(0, end);
    request_.erase(0, end + 4);
    Answered(head);
    return StreamStatus::Ok;
  }

  StreamStatus Receive(uint8_t* into, size_t room, size_t* got) override {
    *got = 0;
    if (hold_) {
      web_.AwaitRelease(answer_, cancel_);
      hold_ = false;
    }
    if (cancel_ != nullptr && *cancel_) return StreamStatus::Cancelled;
    if (at_ == holdAtByte_) {
      // Held part-way through the body (Answer::holdAt).
      Answer held = answer_;
      // AwaitRelease waits only for an answer marked held, so a marked copy is passed for this
      // pause.
      held.hold = true;
      web_.AwaitRelease(held, cancel_);
      // Cleared so that the same byte doesn't hold the answer again.
      holdAtByte_ = SIZE_MAX;
      if (cancel_ != nullptr && *cancel_) return StreamStatus::Cancelled;
    }
    if (at_ < out_.size()) {
      // The last bound makes a read stop exactly at the holding byte, so the next call finds at_
      // equal to it. Without it a piece could step over the hold.
      const size_t n = std::min({room, out_.size() - at_, size_t{1000}, holdAtByte_ - at_});
      memcpy(into, out_.data() + at_, n);
      at_ += n;
      *got = n;
      return StreamStatus::Ok;
    }
    if (keep_) return StreamStatus::Stalled;  // a server with nothing more to say
    error_ = then_ == StreamStatus::Failed ? error_ : 0;
    return then_;
  }

  // The web's servers close it, if it waits idle for a request now.
  void CloseIfIdle() {
    // Idle means a kept answer handed out to its last byte. The close shows only when the next
    // request is sent, as when a pooled connection has gone stale.
    if (keep_ && at_ == out_.size()) closedIdle_ = true;
  }

 private:
  void Answered(const std::string& head) {
    Request r;
    const size_t space = head.find(' '), second = head.find(' ', space + 1);
    const std::string method = head.substr(0, space);
    const std::string target = head.substr(space + 1, second - space - 1);
    r.url = method == "CONNECT"               ? "CONNECT " + target
            : target.compare(0, 4, "http") == 0 ? target
                                                : (tls_ ? "https://" : "http://") + HeaderOf(head, "Host") + target;
    r.target = target;
    r.proxyAuthorization = HeaderOf(head, "Proxy-Authorization");
    r.connectedTo = connectedTo_;
    const std::string range = HeaderOf(head, "Range");
    // std::stoull stops at the dash, so "bytes=2000-" gives 2000.
    if (range.compare(0, 6, "bytes=") == 0) r.from = std::stoull(range.substr(6));
    r.ifRange = HeaderOf(head, "If-Range");
    r.knownTotal = t_knownTotal;
    r.connection = number_;
    out_.clear();
    at_ = 0;
    keep_ = false;
    // Returns before Take: the request isn't recorded and uses up no scripted answer, so the
    // client's new try on another connection gets it.
    if (closedIdle_) {
      // Closed by its server while idle: the request finds the end, no answer.
      then_ = StreamStatus::End;
      return;
    }
    answer_ = web_.Take(r);
    hold_ = answer_.hold;
    const Answer& a = answer_;
    // Connect has already succeeded by now, so the failure shows on the first read, and the
    // request is among Requests().
    if (a.end == Answer::End::kNoConnection) {
      then_ = StreamStatus::Failed;
      error_ = 10061;
      return;
    }
    out_ = a.head + "\r\n\r\n" + (a.end == Answer::End::kWhole ? a.body : a.body.substr(0, a.cutAt));
    // Turns a place in the body into one in the whole answer: with a head of 40 bytes, the 4 of
    // the blank line and a holdAt of 2000, the hold is at byte 2044.
    holdAtByte_ = a.holdAt == SIZE_MAX ? SIZE_MAX : a.head.size() + 4 + a.holdAt;
    ResponseHead parsed;
    // Whether the connection is kept depends on the parsed head, so a script with a malformed head
    // fails the test here.
    EXPECT_EQ(ParseResponseHead(a.head, &parsed), HeadState::Done) << a.head;
    switch (a.end) {
      case Answer::End::kWhole:
        // Kept when its end is known without the connection's; a tunnel stands.
        keep_ = (r.url.compare(0, 8, "CONNECT ") == 0 && parsed.status / 100 == 2) ||
                (parsed.httpMinor >= 1 && !parsed.connectionClose &&
                 (parsed.hasLength || parsed.chunked || parsed.status == 204 || parsed.status == 304));
        then_ = StreamStatus::End;
        break;
      case Answer::End::kCut:
        then_ = StreamStatus::End;
        break;
      case Answer::End::kDropped:
        then_ = StreamStatus::Failed;
        error_ = 10054;
        break;
      case Answer::End::kStalled:
        then_ = StreamStatus::Stalled;
        break;
      case Answer::End::kTlsCut:
        then_ = StreamStatus::Cut;
        break;
      case Answer::End::kNoConnection:
        break;
    }
  }

  ScriptedWeb& web_;
  const size_t number_;
  const std::string connectedTo_;
  bool tls_ = false;
  HttpCancel* cancel_ = nullptr;
  std::string request_;  // bytes of the next request, as they came
  Answer answer_;
  bool hold_ = false;
  size_t holdAtByte_ = SIZE_MAX;  // the answer's byte where it is held, if it is
  std::string out_;      // the answer's bytes
  size_t at_ = 0;        // handed out so far
  bool keep_ = false;    // after them the connection waits for the next request
  bool closedIdle_ = false;
  StreamStatus then_ = StreamStatus::End;  // after them, when not kept
  uint32_t error_ = 0;
};

ScriptedWeb::ScriptedWeb() = default;
// The client goes first, while the lock and the set of open connections still exist: connections
// it holds use both as they are destroyed.
ScriptedWeb::~ScriptedWeb() { client_.reset(); }

void ScriptedWeb::Serve(const std::string& url, std::vector<Answer> answers) {
  std::lock_guard<std::mutex> hold(lock_);
  // Replaces what was left of an earlier script for this URL.
  answers_[url] = std::deque<Answer>(answers.begin(), answers.end());
}

std::vector<Request> ScriptedWeb::Requests() {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

void ScriptedWeb::Release() {
  std::lock_guard<std::mutex> hold(lock_);
  // Stays set: answers marked held that come after a release aren't held either.
  released_ = true;
  changed_.notify_all();
}

bool ScriptedWeb::AwaitRequests(size_t n) {
  std::unique_lock<std::mutex> hold(lock_);
  // Counts the requests since the web was made, not since this call; false means the bound ran
  // out.
  return changed_.wait_for(hold, kBound, [&] { return requests_.size() >= n; });
}

size_t ScriptedWeb::connections() {
  std::lock_guard<std::mutex> hold(lock_);
  return connections_;
}

void ScriptedWeb::CloseIdleConnections() {
  std::lock_guard<std::mutex> hold(lock_);
  for (ScriptedConnection* c : open_) c->CloseIfIdle();
}

// The caller holds lock_. An unscripted URL gets a 404, but an unscripted CONNECT gets its tunnel,
// so proxy tests need to script only refusals.
Answer ScriptedWeb::Next(const std::string& url) {
  auto it = answers_.find(url);
  if (it == answers_.end() || it->second.empty()) {
    if (url.compare(0, 8, "CONNECT ") == 0) {
      Answer tunnel;
      tunnel.head = "HTTP/1.1 200 Connection established";
      return tunnel;
    }
    return Status(404);
  }
  Answer a = it->second.front();
  // The last answer stays and is repeated: {Status(503), Ok("done")} gives one 503 and then "done"
  // to each later request.
  if (it->second.size() > 1) it->second.pop_front();
  return a;
}

// Recording and choosing happen under one lock, so the order of Requests() is the order in which
// the answers were dealt out.
Answer ScriptedWeb::Take(const Request& request) {
  std::lock_guard<std::mutex> hold(lock_);
  requests_.push_back(request);
  changed_.notify_all();
  return Next(request.url);
}

void ScriptedWeb::AwaitRelease(const Answer& a, HttpCancel* cancel) {
  // Waits in short steps because setting the cancel flag doesn't notify changed_. It returns alike
  // for a release and a cancel, so Receive checks the flag again afterwards.
  std::unique_lock<std::mutex> hold(lock_);
  // Held: the client looks at its cancel flag every tenth of a second.
  while (a.hold && !released_ && !(cancel != nullptr && *cancel))
    changed_.wait_for(hold, std::chrono::milliseconds(10));
}

StreamStatus ScriptedWeb::Connect(const std::string& host, uint16_t port, uint32_t, HttpCancel* cancel,
                                  std::unique_ptr<Connection>* out, uint32_t*) {
  if (cancel != nullptr && *cancel) return StreamStatus::Cancelled;
  std::lock_guard<std::mutex> hold(lock_);
  std::unique_ptr<ScriptedConnection> c(
      new ScriptedConnection(*this, ++connections_, host + ":" + std::to_string(port)));
  // A raw pointer, as the caller owns the connection; its destructor takes it out again.
  open_.insert(c.get());
  *out = std::move(c);
  return StreamStatus::Ok;
}

HttpGetter ScriptedWeb::Getter(EngineClock* clock, ClientSettings settings) {
  // The client is made once and shared, with its connections, by all getters: the clock and
  // settings of a later call have no effect.
  if (client_ == nullptr) {
    if (clock != nullptr) settings.nowMs = [clock] { return clock->NowMs(); };
    client_.reset(new Http11Client(*this, settings));
  }
  return [this](const std::string& url, const HttpLimits& limits, const HttpStart& start,
                const HttpSink& sink, HttpCancel* cancel) {
    t_knownTotal = limits.range.knownTotal;
    return client_->Get(url, limits, start, sink, cancel);
  };
}

// ---- The engine ---------------------------------------------------------------------

EngineOptions EngineUnderTest::Options() {
  EngineOptions o;
  o.folder = "C:\\dl\\";
  o.maxDownloads = 2;
  o.maxQueued = 3;
  // Two retries make three attempts in all, the `attempts` that Progress shows.
  o.retries = 2;
  o.retryTimeMs = 300000;
  o.retryDelayMs = 10;
  return o;
}

EngineUnderTest::EngineUnderTest(EngineOptions options) {
  // The engine gets pointers to this object's own members, so they must stay in place for as long
  // as it runs.
  options.budget = &budget;
  EnginePorts ports;
  ports.get = web.Getter(&clock);
  ports.folder = &folder;
  ports.signer = &signer;
  ports.clock = &clock;
  ports.threads = &threads;
  ports.log = [this](const char* line) {
    // The engine's threads log too, so the lines have a lock of their own.
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(line);
  };
  engine_.reset(new DownloadEngine(options, std::move(ports)));
}

EngineUnderTest::~EngineUnderTest() { Stop(); }

void EngineUnderTest::Stop() {
  // A test may stop the engine itself; the destructor's call then does nothing.
  if (stopped_) return;
  stopped_ = true;
  // Held answers see the cancel.
  engine_->Stop();
  // Joined only after the engine's Stop: a held answer waits without a time limit, so joining
  // first could hang.
  threads.JoinAll();
}

uint32_t EngineUnderTest::Start(const std::string& url, const std::string& stayOn) {
  const StartOutcome s = engine_->Start(url, stayOn, kHost);
  // A refused start fails the test but doesn't end it; the number is returned all the same.
  EXPECT_TRUE(s.accepted) << url << ": " << s.text;
  return s.number;
}

std::string EngineUnderTest::SignedSidecar(const std::string& url, const std::string& validator,
                                           uint64_t length) {
  Sidecar sidecar{url, validator, length, std::string()};
  // The check is made over the sidecar while its own check field is empty, then filled in.
  signer.Sign(SidecarSignedText(sidecar), &sidecar.check);
  return SidecarText(sidecar);
}

uint32_t EngineUnderTest::AwaitValue(uint32_t number, const DownloadOwner& caller) {
  struct Ended {
    std::mutex lock;
    std::condition_variable done;
    bool ended = false;
    uint32_t value = UINT32_MAX;
  };
  // Shared with the callback, which may still come after the wait below has given up and this
  // function has returned.
  auto ended = std::make_shared<Ended>();
  engine_->Await(number, caller, [ended](uint32_t status, uint32_t value) {
    std::lock_guard<std::mutex> hold(ended->lock);
    ended->ended = true;
    // A status other than ended is folded into the top of the range: status 2 gives 4294967293.
    // Running out of time gives UINT32_MAX.
    ended->value = status == wire::kStatusEnded ? value : UINT32_MAX - status;
    ended->done.notify_all();
  });
  // Locked only after Await returns, so a callback made from within Await can't deadlock; the
  // predicate then finds it already done.
  std::unique_lock<std::mutex> hold(ended->lock);
  ended->done.wait_for(hold, kBound, [&] { return ended->ended; });
  return ended->value;
}

uint32_t EngineUnderTest::Download(const std::string& url, const std::string& stayOn) {
  return AwaitValue(Start(url, stayOn));
}

std::vector<std::string> EngineUnderTest::Lines() {
  std::lock_guard<std::mutex> hold(lock_);
  return lines_;
}

bool EngineUnderTest::Logged(const std::string& text) {
  const std::vector<std::string> lines = Lines();
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  std::string all;
  for (const std::string& line : lines) all += "  " + line + "\n";
  // A miss prints every line, so the failed test shows what was logged instead.
  std::printf("no line holds \"%s\"; the lines:\n%s", text.c_str(), all.c_str());
  return false;
}

bool EngineUnderTest::AwaitLogged(const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    {
      // Held for the search only, not the sleep, so that the engine can add lines meanwhile.
      std::lock_guard<std::mutex> hold(lock_);
      for (const std::string& line : lines_) {
        if (line.find(text) != std::string::npos) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the time is up, which also prints the lines if the text is still missing.
  return Logged(text);
}

}  // namespace enginerig
