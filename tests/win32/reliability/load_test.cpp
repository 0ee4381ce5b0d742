// 32 host threads calling the exports at once, with 64 downloads
// outstanding and the trace on, and the service stopped half-way for a
// while. Every call gets its right result, or (while the service is gone)
// its failure with out-parameters untouched; every completion message
// arrives, and each of the 64 downloads, whose replies the service holds
// across the whole load phase (at least 20 s), gets its own value; afterwards both files of both logs hold only whole lines and
// records: every failure has its complete chain of error lines, and no trace
// record is interleaved with another.
//
// The downloads wait on one pipe while the calls go to another (the library
// reads the host block at every call): under Wine a pipe with a connection
// still open makes WaitNamedPipeA wait rather than fail, so the calls' pipe
// must be one that no download holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "reliability/export_calls.h"
#include "reliability/hostile_model.h"
#include "reliability/reliability_rig.h"
#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/log_files.h"
#include "rig/message_window.h"

namespace {

using hostile::Bytes;
using reliability::Op;

constexpr int kThreads = 32;
constexpr uint32_t kFullCalls = 500;
constexpr uint32_t kSmokeCalls = 12;
constexpr int kDownloads = 64;
// While the service is stopped, each thread goes on until this many of its
// calls have failed. Few enough that all error lines fit in the log's pair
// of files without one being emptied.
constexpr int kFailuresWhileStopped = 2;
constexpr uint32_t kSeed = 0x10AD0000;
constexpr DWORD kQuietMs = 30000;
constexpr DWORD kSettleMs = 20000;
constexpr uint32_t kHeldNumberBase = 0x51000000;
// The held downloads' replies come no sooner than this after their waits
// began (the whole load phase, and at least longer than the system thread
// pool keeps an idle thread), so that their waits outlast the pool's threads.
constexpr DWORD kHeldAtLeastMs = 20000;

// The calls a load thread makes, in turn. The null image is left out: it
// writes a line on every call, which would crowd the failures' chains out of
// the error log.
const Op kLoadOps[] = {Op::SetUrlPath, Op::GetDataFile, Op::GetEtcFile, Op::ConnectIo,
                       Op::Connect,    Op::Final,       Op::StartDownload, Op::Cancel,
                       Op::CancelAll,  Op::FileName};
constexpr int kLoadOpCount = sizeof(kLoadOps) / sizeof(kLoadOps[0]);

// The sound service's reply, made so that a failure can always be told
// from a success: results never 0 or TX_ERR_SERVICE, every download
// accepted, every name found, every wait with a value that is not E_FAIL.
Bytes LoadReply(int32_t function, const Bytes& request) {
  Bytes reply = hostile::PlanReply(kSeed, function, request, /*soundOnly=*/true).body;
  switch (function) {
    case 10:
    case 14:
      hostile::PutField(&reply, 0, 1);
      break;
    case 11:
      hostile::PutField(&reply, 0, 1);
      if (hostile::FieldAt(reply, 4) == hostile::kPostedFailure) hostile::PutField(&reply, 4, 7);
      break;
    default: {
      const uint32_t result = hostile::FieldAt(reply, 0);
      if (result == 0 || result == hostile::kErrService) hostile::PutField(&reply, 0, 0x600D);
      break;
    }
  }
  return reply;
}

// What the threads, the services and the checks share.
struct Shared {
  CRITICAL_SECTION lock;
  std::set<Bytes> requests;  // every body the library may have sent
  std::set<Bytes> replies;   // and every body it may have received
  // Download number -> the value its message carries when its wait succeeds.
  std::multimap<uint32_t, uint32_t> completions;
  std::map<uint32_t, long> failures;  // rtn -> calls that failed
  std::vector<std::string> wrongs;
  long calls = 0;

  Shared() { InitializeCriticalSection(&lock); }
  ~Shared() { DeleteCriticalSection(&lock); }
  void Wrong(const std::string& what) {
    EnterCriticalSection(&lock);
    if (wrongs.size() < 20) wrongs.push_back(what);
    LeaveCriticalSection(&lock);
  }
};

uint32_t RtnOf(Op op) {
  switch (op) {
    case Op::SetUrlPath: return 7;
    case Op::GetDataFile: return 9;
    case Op::GetEtcFile: return 8;
    case Op::ConnectIo: return 14;
    case Op::Connect: return 1;
    case Op::Final: return 2;
    case Op::StartDownload: return 6;
    case Op::Cancel: return 3;
    case Op::CancelAll: return 4;
    case Op::FileName: return 5;
    default: return 0;
  }
}

// One host thread's run: half its calls, then calls until some have failed
// while the service is stopped, then the other half.
struct HostThread {
  int index;
  uint32_t calls;
  const reliability::Exports* x;
  HWND window;
  Shared* shared;
  reliability::Watchdog* dog;
  HANDLE halfDone;    // set by the thread: its first half is over
  HANDLE failedDone;  // set by the thread: it has seen its failures
  HANDLE stopped;     // set by the test: the service is being stopped
  HANDLE restarted;   // set by the test: the service is back
  HANDLE thread = nullptr;

  // One call; `mayFail`: the service may be gone. False once the call
  // failed (as it may).
  bool Call(Op op, hostile::Rng* rng, bool mayFail) {
    const reliability::CallResult call = reliability::CallExport(
        *x, op, window, rng, [this](int32_t function, const Bytes& body) {
          const Bytes reply = LoadReply(function, body);
          EnterCriticalSection(&shared->lock);
          shared->requests.insert(body);
          shared->replies.insert(reply);
          LeaveCriticalSection(&shared->lock);
          return std::vector<hostile::Exchange>{{true, reply, {}}, {false, {}, {}}};
        },
        /*roomy=*/true);
    EnterCriticalSection(&shared->lock);
    ++shared->calls;
    if (call.matched == 1) ++shared->failures[RtnOf(op)];
    if (call.worker) {
      const Bytes reply = LoadReply(11, call.job);
      shared->requests.insert(call.job);
      shared->replies.insert(reply);
      shared->completions.emplace(call.number, hostile::FieldAt(reply, 4));
    }
    LeaveCriticalSection(&shared->lock);
    if (call.matched < 0 || (call.matched == 1 && !mayFail)) {
      shared->Wrong("thread " + std::to_string(index) + ", " + reliability::OpName(op) + ": " +
                    (call.matched < 0 ? call.wrong : "failed while the service was up"));
    }
    dog->Beat(std::string("thread ") + std::to_string(index) + " calling");
    return call.matched != 1;
  }

  void Run() {
    hostile::Rng rng(kSeed + static_cast<uint32_t>(index) * 7919u);
    uint32_t c = 0;
    for (; c < calls / 2; ++c) Call(kLoadOps[(index + c) % kLoadOpCount], &rng, false);
    SetEvent(halfDone);
    WaitForSingleObject(stopped, INFINITE);
    // Tx_OleURLFinal returns nothing: a failure of it could not be counted.
    for (int failed = 0, i = 0; failed < kFailuresWhileStopped; ++i) {
      const Op op = kLoadOps[(index + i) % kLoadOpCount];
      if (op != Op::Final && !Call(op, &rng, true)) ++failed;
    }
    SetEvent(failedDone);
    WaitForSingleObject(restarted, INFINITE);
    for (; c < calls; ++c) Call(kLoadOps[(index + c) % kLoadOpCount], &rng, false);
  }
  static DWORD WINAPI Main(void* self) {
    static_cast<HostThread*>(self)->Run();
    return 0;
  }
};

// Pumps the window until `done` says so (the watchdog bounds the wait).
template <typename Done>
void PumpUntil(rig::MessageWindow* window, std::vector<rig::Completion>* got,
               Done done) {
  while (!done()) window->Pump(got, 20);
}

bool AllSet(const std::vector<HANDLE>& events) {
  return WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), TRUE, 0) ==
         WAIT_OBJECT_0;
}

// Both files of the error log: every line whole, and every export failure
// (rtn, 000B) preceded by a complete transport chain: a 0x202 or 0x203 line
// before each 0x201 line of reason 4 or 5 (reasons 1-3 stand alone). Lines
// of different threads interleave, so chains are matched by count, in order.
struct ErrorLogCheck {
  long lines = 0;
  std::map<uint32_t, long> failures;  // rtn -> export failure lines
  std::string problem;

  void File(const std::string& path) {
    std::string bytes;
    if (!rig::ReadWholeFile(path, &bytes) || bytes.empty()) return;
    if (bytes.size() < 2 || bytes.compare(bytes.size() - 2, 2, "\r\n") != 0) {
      problem = path + " does not end with a whole line";
    }
    for (const rig::ErrorEntry& e : rig::ReadErrorEntries(path)) {
      ++lines;
      codes.emplace_back(e.rtn, e.rsn);
    }
  }

  void Chains() {
    long write = 0, read = 0, transport = 0;
    for (const hostile::Code& code : codes) {
      const uint32_t rtn = code.first, rsn = code.second;
      bool ok = true;
      if (rtn == 0x202) {
        ok = rsn == 1 || rsn == 2 || rsn == 4 || rsn == 5 || rsn == 7 || rsn == 8;
        ++write;
      } else if (rtn == 0x203) {
        ok = rsn >= 1 && rsn <= 9 && rsn != 3 && rsn != 7;
        ++read;
      } else if (rtn == 0x201 && rsn >= 1 && rsn <= 3) {
        ++transport;
      } else if (rtn == 0x201 && (rsn == 4 || rsn == 5)) {
        long& inner = rsn == 4 ? write : read;
        ok = inner > 0;
        --inner;
        ++transport;
      } else if (rsn == 0x000B) {
        ok = transport > 0 && rtn >= 1 && rtn <= 14;
        --transport;
        ++failures[rtn];
      } else {
        ok = false;
      }
      if (!ok && problem.empty()) problem = "error line " + hostile::CodesText({code}) + " out of any chain";
    }
    if ((write != 0 || read != 0 || transport != 0) && problem.empty()) {
      problem = "transport lines without the export's line after them";
    }
  }

 private:
  std::vector<hostile::Code> codes;
};

// Both files of the trace log, record by record: a head line (timestamp, two
// spaces, one of the library's heads) or a <key>value record whose value is
// a line, 8 raw header bytes, or a raw body of a length some frame header
// announced and bytes that some exchange of the run carried.
class TraceLogCheck {
 public:
  TraceLogCheck(const Shared& shared, std::set<std::string> pipeNames)
      : shared_(shared), pipeNames_(std::move(pipeNames)) {
    for (const Bytes& b : shared.requests) requestLengths_.insert(b.size());
    for (const Bytes& b : shared.replies) replyLengths_.insert(b.size());
  }
  long records = 0;
  long ends = 0;
  std::string problem;

  void File(const std::string& path) {
    std::string b;
    if (!rig::ReadWholeFile(path, &b)) return;
    size_t p = 0;
    while (p < b.size() && problem.empty()) {
      const size_t next = Record(b, p);
      if (next == 0) {
        problem = path + ": no whole record at byte " + std::to_string(p) + ": \"" +
                  Printable(b.substr(p, 48)) + "\"";
        break;
      }
      ++records;
      p = next;
    }
  }

 private:
  static std::string Printable(const std::string& s) {
    std::string out;
    for (char c : s) out.push_back(c >= ' ' && c < 127 ? c : '.');
    return out;
  }

  static bool IsStamp(const std::string& b, size_t p) {
    static const char kForm[] = "dddd/dd/dd dd:dd:dd  ";
    if (p + sizeof(kForm) - 1 > b.size()) return false;
    for (size_t i = 0; i + 1 < sizeof(kForm); ++i) {
      const char c = b[p + i];
      if (kForm[i] == 'd' ? c < '0' || c > '9' : c != kForm[i]) return false;
    }
    return true;
  }

  static bool KnownHead(const std::string& head) {
    static const std::set<std::string> kHeads = {
        "*** trace-start ***",          "--- computer infomation ---",
        "--- pipe init infomation ---", "--- pipe write infomation ---",
        "--- pipe read infomation ---", "--- pipe close infomation ---",
        "*** trace-end ***"};
    return kHeads.count(head) != 0;
  }

  static bool KnownKey(const std::string& key) {
    static const std::set<std::string> kKeys = {
        "funcid",         "pipename",      "pipehandle",     "pipeserver",    "computer name",
        "ip address",     "write pipehead", "read pipehead", "write pipedata", "read pipedata"};
    return kKeys.count(key) != 0;
  }

  static bool StartsRecord(const std::string& b, size_t p) {
    if (IsStamp(b, p)) return true;
    if (p >= b.size() || b[p] != '<') return false;
    const size_t close = b.find('>', p);
    return close != std::string::npos && KnownKey(b.substr(p + 1, close - p - 1));
  }

  // Where the record at `p` ends (past its CR LF), or 0 when there is none.
  size_t Record(const std::string& b, size_t p) {
    if (IsStamp(b, p)) {
      const size_t end = b.find("\r\n", p);
      if (end == std::string::npos || !KnownHead(b.substr(p + 21, end - p - 21))) return 0;
      if (b.compare(p + 21, end - p - 21, "*** trace-end ***") == 0) ++ends;
      return end + 2;
    }
    if (b[p] != '<') return 0;
    const size_t close = b.find('>', p);
    if (close == std::string::npos) return 0;
    const std::string key = b.substr(p + 1, close - p - 1);
    const size_t v = close + 1;
    if (key == "write pipehead" || key == "read pipehead") {
      if (v + 10 > b.size() || b.compare(v + 8, 2, "\r\n") != 0) return 0;
      const Bytes header(b.begin() + v, b.begin() + v + 8);
      const std::set<size_t>& lengths = key[0] == 'w' ? requestLengths_ : replyLengths_;
      const uint32_t length = hostile::FieldAt(header, 4);
      return length == 0 || lengths.count(length) != 0 ? v + 10 : 0;
    }
    if (key == "write pipedata" || key == "read pipedata") {
      const bool write = key[0] == 'w';
      const std::set<Bytes>& bodies = write ? shared_.requests : shared_.replies;
      for (size_t length : write ? requestLengths_ : replyLengths_) {
        const size_t end = v + length;
        if (end + 2 > b.size() || b.compare(end, 2, "\r\n") != 0) continue;
        if (end + 2 != b.size() && !StartsRecord(b, end + 2)) continue;
        if (bodies.count(Bytes(b.begin() + v, b.begin() + end)) != 0) return end + 2;
      }
      return 0;
    }
    const size_t end = b.find("\r\n", v);
    if (end == std::string::npos || !KnownKey(key)) return 0;
    const std::string value = b.substr(v, end - v);
    if (key == "pipename" && pipeNames_.count(value) == 0) return 0;
    if (key == "pipehandle" &&
        (value.size() != 8 || value.find_first_not_of("0123456789ABCDEF") != std::string::npos)) {
      return 0;
    }
    if (key == "funcid") {
      static const std::set<std::string> kFunctions = {"1", "2", "3",  "6",  "8", "9",
                                                       "10", "11", "12", "13", "14"};
      if (kFunctions.count(value) == 0) return 0;
    }
    return end + 2;
  }

  const Shared& shared_;
  std::set<std::string> pipeNames_;
  std::set<size_t> requestLengths_;
  std::set<size_t> replyLengths_;
};

TEST(ReliabilityLoad, ThirtyTwoHostThreadsWithDownloadsOutstandingAndTheServiceStoppedHalfWay) {
  const uint32_t callsEach = reliability::FullSize() ? kFullCalls : kSmokeCalls;
  rig::HostOptions options;
  options.traceSwitch = true;
  rig::HostEnvironment env(options);
  ASSERT_NE(env.Load(), nullptr);
  reliability::Exports x;
  ASSERT_TRUE(reliability::ResolveExports(env, &x));
  reliability::Watchdog dog("ReliabilityLoad", kQuietMs);
  rig::MessageWindow window(reliability::kCompletionMessage);
  std::vector<rig::Completion> got;
  Shared shared;

  // The downloads: accepted in mode 1 on the first pipe, their waits held
  // there until the end.
  const std::string heldPipe = env.pipeName();
  const HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  uint32_t heldCount = 0;
  auto held = std::make_unique<rig::FakeService>(heldPipe, [&](const rig::Request& r) {
    if (r.function != 11) return rig::Reply::Normal(rig::Le32s({1, 1, kHeldNumberBase + heldCount++, 0, 0}));
    rig::Reply reply = rig::Reply::Normal(rig::Le32s({1, hostile::FieldAt(r.body, 8) ^ 0x0F0F0F0Fu}));
    reply.holdUntil = release;
    return reply;
  });
  for (int i = 0; i < kDownloads; ++i) {
    DWORD number = 0;
    const std::string url = "http://held/" + std::to_string(i);
    dog.Beat("starting held download " + std::to_string(i));
    ASSERT_EQ(x.start(window.hwnd(), reliability::kCompletionMessage, url.c_str(), &number, 0), 1u);
    const uint32_t field = window.field();
    const Bytes start = hostile::StartRequest(field, reliability::kCompletionMessage, url);
    shared.requests.insert(start);
    shared.replies.insert(rig::Le32s({1, 1, number, 0, 0}));
    shared.requests.insert(hostile::WaitRequest(field, reliability::kCompletionMessage, number, {}));
    shared.replies.insert(rig::Le32s({1, number ^ 0x0F0F0F0Fu}));
    shared.completions.emplace(number, number ^ 0x0F0F0F0Fu);
  }
  ASSERT_TRUE(held->WaitForRequests(2 * kDownloads, kSettleMs));
  const DWORD heldSince = GetTickCount();
  std::map<uint32_t, uint32_t> heldValues;  // held download number -> its value
  for (const auto& c : shared.completions) heldValues.emplace(c.first, c.second);

  // Every call from now on goes to the second pipe.
  snprintf(env.block().pipeSuffix, sizeof(env.block().pipeSuffix), "zxload");
  env.Publish();
  const std::string callPipe = env.pipeName();
  const rig::Responder sound = [](const rig::Request& r) {
    return rig::Reply::Normal(LoadReply(r.function, r.body));
  };
  auto service = std::make_unique<rig::FakeService>(callPipe, sound);
  ASSERT_TRUE(service->listening());

  const HANDLE stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const HANDLE restarted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<HostThread> threads(kThreads);
  std::vector<HANDLE> halfDone, failedDone, ended;
  for (int i = 0; i < kThreads; ++i) {
    HostThread& t = threads[i];
    t.index = i;
    t.calls = callsEach;
    t.x = &x;
    t.window = window.hwnd();
    t.shared = &shared;
    t.dog = &dog;
    t.halfDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    t.failedDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    t.stopped = stopped;
    t.restarted = restarted;
    halfDone.push_back(t.halfDone);
    failedDone.push_back(t.failedDone);
  }
  for (HostThread& t : threads) {
    t.thread = CreateThread(nullptr, 256 * 1024, &HostThread::Main, &t, 0, nullptr);
    ASSERT_NE(t.thread, nullptr);
    ended.push_back(t.thread);
  }

  // Half-way the service stops, while the threads call on; it comes back
  // once every thread has seen its calls fail.
  PumpUntil(&window, &got, [&] { return AllSet(halfDone); });
  SetEvent(stopped);
  service.reset();
  PumpUntil(&window, &got, [&] { return AllSet(failedDone); });
  service = std::make_unique<rig::FakeService>(callPipe, sound);
  ASSERT_TRUE(service->listening());
  SetEvent(restarted);
  PumpUntil(&window, &got, [&] { return AllSet(ended); });

  // Then the held downloads end, and every message must arrive.
  PumpUntil(&window, &got, [&] {
    dog.Beat("holding the downloads' replies");
    return GetTickCount() - heldSince >= kHeldAtLeastMs;
  });
  const DWORD heldFor = GetTickCount() - heldSince;
  SetEvent(release);
  EnterCriticalSection(&shared.lock);
  const size_t expected = shared.completions.size();
  LeaveCriticalSection(&shared.lock);
  PumpUntil(&window, &got, [&] {
    dog.Beat("awaiting completions: " + std::to_string(got.size()) + " of " + std::to_string(expected));
    return got.size() >= expected;
  });
  long workerFailures = 0;
  long heldRight = 0;
  for (const rig::Completion& c : got) {
    // A held wait never meets a stopped service: it must carry its value.
    const auto heldOne = heldValues.find(static_cast<uint32_t>(c.number));
    if (heldOne != heldValues.end()) {
      if (static_cast<uint32_t>(c.outcome) == heldOne->second) {
        ++heldRight;
      } else {
        shared.Wrong("held download " + std::to_string(c.number) + " posted " +
                     std::to_string(static_cast<uint32_t>(c.outcome)));
      }
    }
    auto range = shared.completions.equal_range(static_cast<uint32_t>(c.number));
    auto match = range.second;
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == static_cast<uint32_t>(c.outcome)) match = it;
    }
    if (match == range.second && range.first != range.second &&
        static_cast<uint32_t>(c.outcome) == hostile::kPostedFailure) {
      match = range.first;  // its wait met the stopped service
      ++workerFailures;
    }
    if (match == range.second) {
      shared.Wrong("a completion no download expects: " + std::to_string(c.number));
    } else {
      shared.completions.erase(match);
    }
  }
  EXPECT_TRUE(shared.completions.empty()) << shared.completions.size() << " completions missing";
  EXPECT_EQ(heldRight, kDownloads) << "held downloads whose message carried their value";

  for (HostThread& t : threads) {
    CloseHandle(t.thread);
    CloseHandle(t.halfDone);
    CloseHandle(t.failedDone);
  }
  CloseHandle(stopped);
  CloseHandle(restarted);
  EXPECT_TRUE(service->WaitIdle(kSettleMs));
  EXPECT_TRUE(held->WaitIdle(kSettleMs));
  // The library goes once its last worker has let go of it; its last trace
  // record ("*** trace-end ***") is written then.
  dog.Beat("unloading");
  EXPECT_TRUE(env.UnloadAndWait(kSettleMs));
  service.reset();
  held.reset();
  CloseHandle(release);

  for (const std::string& wrong : shared.wrongs) ADD_FAILURE() << wrong;

  ErrorLogCheck errors;
  errors.File(env.logFile("zendarix.1"));
  errors.File(env.logFile("zendarix.2"));
  errors.Chains();
  EXPECT_EQ(errors.problem, "");
  std::map<uint32_t, long> failures = shared.failures;
  if (workerFailures != 0) failures[13] = workerFailures;
  EXPECT_EQ(errors.failures, failures) << "export failure lines per operation against failed calls";

  TraceLogCheck trace(shared, {heldPipe, callPipe});
  trace.File(env.logFile("zendarix.F1"));
  trace.File(env.logFile("zendarix.F2"));
  EXPECT_EQ(trace.problem, "");
  EXPECT_EQ(trace.ends, 1);

  long failed = 0;
  for (const auto& f : shared.failures) failed += f.second;
  printf("figure: load threads=%d calls=%ld lines checked=%ld error-lines=%ld trace-records=%ld "
         "downloads=%zu held-downloads=%d held-right=%ld held-for=%lu s failed-while-stopped=%ld "
         "worker-failures=%ld\n",
         kThreads, shared.calls, errors.lines + trace.records, errors.lines, trace.records,
         got.size(), kDownloads, heldRight, heldFor / 1000, failed, workerFailures);
}

}  // namespace
