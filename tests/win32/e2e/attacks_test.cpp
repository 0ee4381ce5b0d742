// The reference service under attack from a hostile local client and a
// hostile HTTP server: it stays up, its memory stays bounded, every request
// gets the reply of its function, and the next normal call works. The
// memory attacks print what they measured as "figure:" lines (the service's
// committed memory before, at the most during, and after; a connect's
// latency during the attack).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "rig/log_files.h"
#include "rig/message_window.h"
#include "rig/service_process.h"
#include "service/pipe/request_parse.h"
#include "wire/frame.h"
#include "wire/values.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kMiB = 1 << 20;

// Samples the service's memory in a thread of its own until stopped; peak() is the most seen.
class MemorySampler {
 public:
  explicit MemorySampler(const e2e::ServiceProcess& service)
      : service_(service), thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), service_.MemoryBytes());
            Sleep(5);
          }
        }) {}
  ~MemorySampler() { Stop(); }
  size_t Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return peak_;
  }

 private:
  const e2e::ServiceProcess& service_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_{0};
  std::thread thread_;
};

// The median time of `count` connect calls, in milliseconds.
double ConnectMs(const e2e::Library& lib, int count = 21) {
  LARGE_INTEGER frequency, a, b;
  QueryPerformanceFrequency(&frequency);
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    QueryPerformanceCounter(&a);
    lib.connect();
    QueryPerformanceCounter(&b);
    times.push_back(1000.0 * static_cast<double>(b.QuadPart - a.QuadPart) /
                    static_cast<double>(frequency.QuadPart));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// One "figure:" line; a connect time below 0 is left out.
void Figure(const char* attack, size_t before, size_t during, size_t after, double idleMs,
            double connectMs) {
  printf("figure: %s: service memory %.1f MB before, %.1f MB at most during, %.1f MB after", attack,
         before / 1e6, during / 1e6, after / 1e6);
  if (connectMs >= 0) printf("; connect %.2f ms idle, %.2f ms during", idleMs, connectMs);
  printf("\n");
  fflush(stdout);
}

// A pipe connection that sent a frame header and holds on.
HANDLE AnnounceAndHold(const std::string& pipe, int32_t function, uint32_t announced) {
  HANDLE h = e2e::OpenPipe(pipe);
  if (h == INVALID_HANDLE_VALUE) return h;
  uint8_t header[kFrameHeaderSize];
  EncodeFrameHeader(FrameHeader{function, announced}, header);
  DWORD moved = 0;
  WriteFile(h, header, sizeof(header), &moved, nullptr);
  return h;
}

class E2EAttacks : public ::testing::Test {
 protected:
  explicit E2EAttacks(const std::vector<std::string>& options = {}) : service(env, options) {}
  void SetUp() override {
    ASSERT_TRUE(http.ok());
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(service.started());
    ASSERT_NE(window.hwnd(), nullptr);
  }
  DWORD Start(const std::string& url) {
    return e2e::StartDownload(lib, window.hwnd(), url);
  }
  std::string FileName(DWORD number) {
    return e2e::DownloadFileName(lib, number);
  }
  // The one completion of `number`, or E_FAIL's value when none came.
  LPARAM Outcome(DWORD number) {
    const auto done = window.Await(1);
    if (done.size() != 1 || done[0].number != number) return static_cast<LPARAM>(0x80004005);
    return done[0].outcome;
  }

  rig::HttpServer http;
  rig::HostEnvironment env;
  HMODULE module = env.Load();
  e2e::ServiceProcess service;
  e2e::Library lib{env};
  rig::MessageWindow window{e2e::kCompletionMessage};
};

// A short stall timeout keeps the stalling attacks short.
// One attempt each: what a stall ends with, not the retries that follow it
// (download_retry_test.cpp).
class E2EStalls : public E2EAttacks {
 protected:
  E2EStalls() : E2EAttacks({"--stall-timeout 2 --retries 0"}) {}
};

// Connections that announce 64 MiB bodies and send nothing hold no more than
// the bytes that came.
TEST_F(E2EAttacks, BodiesAnnouncedAndNeverSentHoldNothing) {
  const double idleMs = ConnectMs(lib);
  const size_t before = service.MemoryBytes();
  MemorySampler sampler(service);
  std::vector<HANDLE> held;
  for (int i = 0; i < 40; ++i) held.push_back(AnnounceAndHold(env.pipeName(), 6, 64 << 20));
  for (HANDLE h : held) ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const double connectMs = ConnectMs(lib);
  EXPECT_TRUE(service.Running());
  EXPECT_EQ(lib.connect(), wire::kOleDone);
  for (HANDLE h : held) CloseHandle(h);
  const size_t during = sampler.Stop();
  EXPECT_EQ(lib.connect(), wire::kOleDone);
  const size_t after = service.MemoryBytes();
  Figure("40 connections announcing 64 MiB each", before, during, after, idleMs, connectMs);
  EXPECT_LT(during, before + 64 * kMiB);
}

// Bodies that really come, past the memory budget, are answered busy.
TEST(E2EAttackBudget, BodiesPastTheBudgetAreAnsweredBusy) {
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  e2e::ServiceProcess service(env, {"--memory-budget 16"});
  ASSERT_TRUE(service.started());
  const size_t before = service.MemoryBytes();
  MemorySampler sampler(service);
  Bytes body = e2e::Le32({20 << 20, 0, 0, 0, 0, 20 << 20, 20 << 20});
  body.resize(body.size() + (20 << 20) + 4, 'b');
  Bytes reply;
  ASSERT_TRUE(e2e::RawExchange(env.pipeName(), 6, static_cast<uint32_t>(body.size()), body, &reply));
  EXPECT_EQ(reply, e2e::Le32({wire::kResultBusy, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(service.Logged("memory budget"));
  // A 10 MiB body fits, its echo beside it does not.
  Bytes ten = e2e::Le32({10 << 20, 0, 0, 0, 0, 10 << 20, 10 << 20});
  ten.resize(ten.size() + (10 << 20) + 4, 't');
  ASSERT_TRUE(e2e::RawExchange(env.pipeName(), 6, static_cast<uint32_t>(ten.size()), ten, &reply));
  EXPECT_EQ(reply, e2e::Le32({wire::kResultBusy, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(service.Logged("the echo would take the service past its memory budget"));
  // Within the budget the same function still echoes.
  const e2e::Library lib(env);
  char one[8] = "abc", two[8] = "de";
  ConnectIoBlock io{};
  io.buffer1 = one;
  io.length1 = 3;
  io.buffer2 = two;
  io.length2 = 2;
  io.word = 5;
  EXPECT_EQ(lib.connectIo(&io, 0, nullptr), wire::kResultOk);
  EXPECT_EQ(io.word, 6u);
  const size_t during = sampler.Stop();
  Figure("a 20 MiB body past a 16 MiB budget", before, during, service.MemoryBytes(), 0, -1);
}

// Function 10 with URLs of 8 MiB: refused with the reason, nothing kept.
TEST_F(E2EAttacks, HugeUrlsAreRefusedAndNothingIsKept) {
  const double idleMs = ConnectMs(lib);
  const size_t before = service.MemoryBytes();
  const std::string url = "http://127.0.0.1:1/" + std::string(8 << 20, 'u');
  Bytes body = e2e::Le32({window.field(), e2e::kCompletionMessage, static_cast<uint32_t>(url.size()), 0});
  body.insert(body.end(), url.begin(), url.end());
  body.resize(body.size() + 4, 0);
  const std::string reason = "URL longer than 8192 bytes";
  Bytes expected = e2e::Le32({wire::kRefused, 0, 0, static_cast<uint32_t>(reason.size()), 0});
  expected.insert(expected.end(), reason.begin(), reason.end());
  MemorySampler sampler(service);
  std::vector<Bytes> replies(24);
  std::thread attack([&] {
    for (Bytes& reply : replies)
      e2e::RawExchange(env.pipeName(), 10, static_cast<uint32_t>(body.size()), body, &reply);
  });
  const double connectMs = ConnectMs(lib);
  attack.join();
  const size_t during = sampler.Stop();
  // Compared whole, printed short: a wrong reply would echo 8 MiB.
  for (size_t i = 0; i < replies.size(); ++i)
    EXPECT_TRUE(replies[i] == expected) << "request " << i << ": " << replies[i].size()
                                        << " bytes, accepted " << (replies[i].empty() ? 99 : replies[i][0]);
  const size_t after = service.MemoryBytes();
  Figure("24 function-10 requests with 8 MiB URLs", before, during, after, idleMs, connectMs);
  EXPECT_LT(after, before + 32 * kMiB);
  // Through the library, one byte past the limit: not accepted, number untouched.
  DWORD number = 77;
  EXPECT_EQ(lib.start(window.hwnd(), e2e::kCompletionMessage,
                      ("http://h/" + std::string(zxservice::kMaxUrlLength - 8, 'x')).c_str(),
                      &number, 0),
            0);
  EXPECT_EQ(number, 77u);
}

// Fetches from a URL-path server that announces 64 MiB and sends nothing:
// at most --max-fetches at once, none reserves what was announced, each
// ends fetch-failed at the stall timeout.
TEST_F(E2EStalls, FetchesFromAServerAnnouncing64MiBAreBoundedAndStall) {
  http.Serve("/site/huge.bin", "", rig::HttpMode::Announce, 64 << 20);
  http.Serve("/site/small.txt", "small");
  ASSERT_EQ(lib.setUrlPath(0, http.Url("/site/").c_str()), wire::kResultOk);
  const double idleMs = ConnectMs(lib);
  const size_t before = service.MemoryBytes();
  MemorySampler sampler(service);
  constexpr int kFetches = 28;
  std::vector<DWORD> results(kFetches, 0xFFFFFFFF);
  std::vector<std::thread> threads;
  for (int i = 0; i < kFetches; ++i)
    threads.emplace_back([&, i] { results[i] = e2e::Fetch(lib.getData, lib, "huge.bin").result; });
  // While they hold: the service answers at once.
  ASSERT_TRUE(service.AwaitLogged("fn 2  GetDataFile \"huge.bin\""));
  const double connectMs = ConnectMs(lib);
  for (std::thread& t : threads) t.join();
  const size_t during = sampler.Stop();
  for (int i = 0; i < kFetches; ++i)
    EXPECT_EQ(results[i], wire::kResultFetchFailed) << "fetch " << i;
  EXPECT_LE(http.peakAnswering(), 8u);
  EXPECT_EQ(e2e::Fetch(lib.getData, lib, "small.txt").bytes, "small");
  const size_t after = service.MemoryBytes();
  Figure("28 fetches from a server announcing 64 MiB", before, during, after, idleMs, connectMs);
  EXPECT_LT(during, before + 64 * kMiB);
  EXPECT_TRUE(service.Logged("huge.bin\" from " + http.Url("/site/huge.bin") + ": stalled"));
}

// Past --max-fetches running and 4 times as many waiting, a fetch is answered busy at once.
TEST(E2EAttackFetches, PastTheWaitingOnesAFetchIsAnsweredBusy) {
  rig::HttpServer http;
  ASSERT_TRUE(http.ok());
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  e2e::ServiceProcess service(env, {"--stall-timeout 1 --max-fetches 1"});
  ASSERT_TRUE(service.started());
  const e2e::Library lib(env);
  http.Serve("/site/mute.bin", "", rig::HttpMode::NeverAnswer);
  ASSERT_EQ(lib.setUrlPath(0, http.Url("/site/").c_str()), wire::kResultOk);
  constexpr int kFetches = 12;
  std::vector<DWORD> results(kFetches, 0xFFFFFFFF);
  std::vector<std::thread> threads;
  for (int i = 0; i < kFetches; ++i)
    threads.emplace_back([&, i] { results[i] = e2e::Fetch(lib.getData, lib, "mute.bin").result; });
  for (std::thread& t : threads) t.join();
  const auto busy = std::count(results.begin(), results.end(), wire::kResultBusy);
  const auto stalled = std::count(results.begin(), results.end(), wire::kResultFetchFailed);
  EXPECT_EQ(busy + stalled, kFetches);
  // One running and at most four waiting at any time: the rest cannot all have been taken.
  EXPECT_GE(busy, 1);
  EXPECT_EQ(http.peakAnswering(), 1u);
  EXPECT_TRUE(service.Logged("fetches waiting already -> result 9 (busy)"));
}

// A server that accepts and never answers: the download ends stalled, and
// the fetch fetch-failed, at the service's own stall timeout.
TEST_F(E2EStalls, AServerThatNeverAnswersStalls) {
  http.Serve("/pub/mute.bin", "", rig::HttpMode::NeverAnswer);
  const DWORD number = Start(http.Url("/pub/mute.bin"));
  ASSERT_NE(number, 0u);
  EXPECT_EQ(Outcome(number), static_cast<LPARAM>(wire::kDownloadStalled));
  ASSERT_EQ(lib.setUrlPath(0, http.Url("/pub/").c_str()), wire::kResultOk);
  EXPECT_EQ(e2e::Fetch(lib.getData, lib, "mute.bin").result, wire::kResultFetchFailed);
  // The service closed both connections itself.
  const DWORD start = GetTickCount();
  while (http.closedByClient() < 2 && GetTickCount() - start < e2e::kBoundMs) Sleep(20);
  EXPECT_EQ(http.closedByClient(), 2u);
}

// A head of 100,000 lines is refused as soon as it passes the bounds.
TEST_F(E2EAttacks, AHugeResponseHeadIsRefused) {
  http.Serve("/pub/head.bin", "body", rig::HttpMode::ManyHeaders, 100000);
  const DWORD number = Start(http.Url("/pub/head.bin"));
  ASSERT_NE(number, 0u);
  EXPECT_EQ(Outcome(number), static_cast<LPARAM>(wire::kDownloadBadResponse));
  EXPECT_EQ(FileName(number), "");
  ASSERT_EQ(lib.setUrlPath(0, http.Url("/pub/").c_str()), wire::kResultOk);
  const e2e::Fetched f = e2e::Fetch(lib.getData, lib, "head.bin");
  EXPECT_EQ(f.result, wire::kResultFetchFailed);
  EXPECT_TRUE(f.null);
}

// Stopping the service while a download holds its partial file removes it
// when it cannot be resumed (the server gave no validator); nothing ever
// stands under the final name.
TEST_F(E2EAttacks, StopRemovesThePartialFileOfARunningDownload) {
  http.Serve("/pub/part.bin", std::string(1000, 'p'), rig::HttpMode::Announce, 1 << 20);
  const DWORD number = Start(http.Url("/pub/part.bin"));
  ASSERT_NE(number, 0u);
  const DWORD start = GetTickCount();
  while (FileName(number).empty() && GetTickCount() - start < e2e::kBoundMs) Sleep(20);
  const std::string path = FileName(number);
  ASSERT_EQ(path.rfind(service.downloads() + ".zx-", 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 5), ".part");
  EXPECT_FALSE(rig::FileExists(service.downloads() + "part.bin"));
  EXPECT_EQ(service.Stop(), 0u);
  EXPECT_FALSE(rig::FileExists(path));
  EXPECT_FALSE(rig::FileExists(service.downloads() + "part.bin"));
  EXPECT_EQ(Outcome(number), static_cast<LPARAM>(wire::kDownloadCancelled));
}

// Redirects: a fetch or a URL-path download taken to another server is
// refused before anything is asked of it; a download of a full URL follows.
TEST_F(E2EAttacks, RedirectsToAnotherServerAreRefusedUnderTheUrlPath) {
  rig::HttpServer other;
  ASSERT_TRUE(other.ok());
  other.Serve("/x.txt", "elsewhere");
  http.Serve("/site/away.txt", other.Url("/x.txt"), rig::HttpMode::Redirect);
  http.Serve("/site/here.txt", http.Url("/site/real.txt"), rig::HttpMode::Redirect);
  http.Serve("/site/real.txt", "followed");
  ASSERT_EQ(lib.setUrlPath(0, http.Url("/site/").c_str()), wire::kResultOk);

  const e2e::Fetched away = e2e::Fetch(lib.getData, lib, "away.txt");
  EXPECT_EQ(away.result, wire::kResultNameRefused);
  EXPECT_TRUE(away.null);
  EXPECT_EQ(e2e::Fetch(lib.getData, lib, "here.txt").bytes, "followed");
  const DWORD relative = Start("away.txt");
  ASSERT_NE(relative, 0u);
  EXPECT_EQ(Outcome(relative), static_cast<LPARAM>(wire::kDownloadRedirectRefused));
  EXPECT_THAT(other.requests(), ::testing::IsEmpty());

  const DWORD full = Start(http.Url("/site/away.txt"));
  ASSERT_NE(full, 0u);
  EXPECT_EQ(Outcome(full), static_cast<LPARAM>(wire::kDownloadOk));
  std::string got;
  ASSERT_TRUE(rig::ReadWholeFile(FileName(full), &got));
  EXPECT_EQ(got, "elsewhere");
}

// 64 downloads held by a server that never answers take every turn of
// --max-downloads 64, and with no room to queue (--max-queued 0) the 65th is
// refused with the reason; a cancel frees the turns at once, so the next is
// accepted. (Raw function-10 exchanges: no function-11 wait is needed to
// hold a turn.)
TEST(E2EAttackSlots, ACancelFreesTheSlotsAtOnce) {
  rig::HttpServer http;
  ASSERT_TRUE(http.ok());
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  e2e::ServiceProcess service(env, {"--stall-timeout 120 --max-downloads 64 --max-queued 0"});
  ASSERT_TRUE(service.started());
  http.Serve("/pub/mute.bin", "", rig::HttpMode::NeverAnswer);
  const std::string url = http.Url("/pub/mute.bin");
  Bytes start = e2e::Le32({0, 0, static_cast<uint32_t>(url.size()), 0});
  start.insert(start.end(), url.begin(), url.end());
  start.resize(start.size() + 4, 0);
  // The accepted flag and the download number of one start.
  auto Start = [&](uint32_t* number) {
    Bytes reply;
    if (!e2e::RawExchange(env.pipeName(), 10, static_cast<uint32_t>(start.size()), start, &reply) ||
        reply.size() < 12)
      return 0u;
    *number = GetU32(reply.data() + 8);
    return GetU32(reply.data());
  };
  std::set<uint32_t> numbers;
  for (int i = 0; i < 64; ++i) {
    uint32_t number = 0;
    EXPECT_EQ(Start(&number), wire::kAccepted) << "download " << i;
    numbers.insert(number);
  }
  ASSERT_EQ(numbers.size(), 64u);
  // Every slot is taken while the server holds them all.
  const DWORD begin = GetTickCount();
  while (http.requests().size() < 64 && GetTickCount() - begin < e2e::kBoundMs) Sleep(20);
  uint32_t refused = 0;
  EXPECT_EQ(Start(&refused), wire::kRefused);
  EXPECT_TRUE(service.Logged("the download queue is full (0 waiting) -> not accepted"));
  Bytes reply;
  ASSERT_TRUE(e2e::RawExchange(env.pipeName(), 13, 0, {}, &reply));
  EXPECT_EQ(reply, e2e::Le32({wire::kOleDone}));
  uint32_t next = 0;
  EXPECT_EQ(Start(&next), wire::kAccepted);
  EXPECT_EQ(numbers.count(next), 0u);
}

}  // namespace
