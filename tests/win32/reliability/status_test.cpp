// zx_service.exe status against a busy service, over its status channel:
// 64 downloads running and 1,000 waiting (asked by 16 hosts at once) are
// listed with bytes that grow, their places in the queue and the service's
// figures; once they have ended, the states and values it lists are those
// the hosts get. Among the reliability tests for its load: asking for 1,064
// downloads while the other suites keep the prefix's one wine server busy
// takes tens of seconds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rig/service_process.h"
#include "service/status_report.h"
#include "wire/frame.h"
#include "wire/values.h"

namespace {

using zxservice::DownloadState;
using zxservice::DownloadStatus;
using zxservice::StatusSnapshot;
using Bytes = std::vector<uint8_t>;

constexpr int kRunning = 64;
constexpr int kWaiting = 1000;
// The running ones send their first MiB, then wait for the test's gate.
constexpr uint64_t kSlowSize = 4u << 20;
constexpr uint64_t kGateAfter = 1u << 20;

// The service's status channel as `zx_service.exe status --json` reads it:
// the exit code, and the snapshot (false when it did not answer).
struct Status {
  int exit = -1;
  bool answered = false;
  StatusSnapshot snapshot;
};

class ReliabilityStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http.ok());
    ASSERT_NE(env.Load(), nullptr);
    char pipeId[16];
    snprintf(pipeId, sizeof(pipeId), "%08X", static_cast<unsigned>(env.block().pipeId));
    pipeOptions = std::string(" --pipe-id ") + pipeId + " --suffix " + env.block().pipeSuffix;
  }

  Status Ask() {
    Status s;
    std::string out;
    s.exit = rig::RunCapturing("\"" + rig::BuildDirectory() + "\\zx_service.exe\" status --json" + pipeOptions,
                               env.scratch() + "status.out", &out, 60000);
    const nlohmann::json json = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << out.substr(0, 400);
    if (json.is_discarded()) return s;
    s.answered = json.value("answered", false);
    std::string problem;
    if (s.answered) EXPECT_TRUE(zxservice::StatusFromJson(json, &s.snapshot, &problem)) << problem;
    return s;
  }
  // Asks until `ready` holds of the answer (bounded).
  template <typename Ready>
  Status AskUntil(Ready ready) {
    Status s;
    const DWORD start = GetTickCount();
    do {
      s = Ask();
      if (s.answered && ready(s.snapshot)) break;
      Sleep(100);
    } while (GetTickCount() - start < 60000);
    return s;
  }
  // Function 10 by hand (no window: no completion message): the number.
  uint32_t Start(const std::string& url) {
    Bytes body = e2e::Le32({0, 0, static_cast<uint32_t>(url.size()), 0});
    body.insert(body.end(), url.begin(), url.end());
    body.resize(body.size() + 4, 0);
    Bytes reply;
    if (!e2e::RawExchange(env.pipeName(), 10, static_cast<uint32_t>(body.size()), body, &reply) ||
        reply.size() < 12 || GetU32(reply.data()) != wire::kAccepted)
      return 0;
    return GetU32(reply.data() + 8);
  }
  // Function 11 by hand, as the library asks: the value once it has ended.
  uint32_t Await(uint32_t number) {
    Bytes reply;
    if (!e2e::RawExchange(env.pipeName(), 11, 20, e2e::Le32({0, 0, number, 0, 0}), &reply) ||
        reply.size() < 8 || GetU32(reply.data()) != wire::kStatusEnded)
      return UINT32_MAX;
    return GetU32(reply.data() + 4);
  }

  rig::HttpServer http;
  rig::HostEnvironment env;
  std::string pipeOptions;
};

std::map<uint32_t, DownloadStatus> ByNumber(const StatusSnapshot& s) {
  std::map<uint32_t, DownloadStatus> all;
  for (const DownloadStatus& d : s.downloads) all[d.number] = d;
  return all;
}

uint64_t BytesOf(const StatusSnapshot& s, const std::vector<uint32_t>& numbers) {
  const std::map<uint32_t, DownloadStatus> all = ByNumber(s);
  uint64_t sum = 0;
  for (uint32_t n : numbers) {
    const auto it = all.find(n);
    if (it != all.end()) sum += it->second.bytes;
  }
  return sum;
}

TEST_F(ReliabilityStatus, SixtyFourRunningAndAThousandWaitingAreListedAsTheyMoveAndEnd) {
  Status before = Ask();
  EXPECT_EQ(before.exit, 1);  // nothing answers yet
  EXPECT_FALSE(before.answered);
  e2e::ServiceProcess service(env, {"--max-downloads 64", "--max-queued 2000"});
  ASSERT_TRUE(service.started());

  auto gate = std::make_shared<std::atomic<bool>>(false);
  std::vector<uint32_t> slow, waiting;
  std::map<uint32_t, uint32_t> expected;  // number -> the value it will end with
  for (int i = 0; i < kRunning; ++i) {
    const std::string path = "/slow/" + std::to_string(i) + ".bin";
    rig::HttpResource r;
    r.content = rig::HttpContent::Generated(100 + i, kSlowSize);
    r.pieceSize = 64 * 1024;
    r.pieceDelayMs = 20;
    r.gate = gate;
    r.gateAfter = kGateAfter;
    http.Serve(path, r);
    slow.push_back(Start(http.Url(path)));
    ASSERT_NE(slow.back(), 0u);
    expected[slow.back()] = wire::kDownloadOk;
  }
  // The thousand asked by 16 hosts at once: they queue in the order the
  // service took them, which is the order of their numbers.
  std::vector<std::string> paths(kWaiting);
  for (int i = 0; i < kWaiting; ++i) {
    // Every hundredth is not there: it ends http-not-found.
    paths[i] = "/fast/" + std::to_string(i) + ".txt";
    if (i % 100 != 7) http.Serve(paths[i], "fast " + std::to_string(i));
  }
  std::vector<uint32_t> asked(kWaiting);
  std::vector<std::thread> hosts;
  for (int h = 0; h < 16; ++h) {
    hosts.emplace_back([&, h] {
      for (int i = h; i < kWaiting; i += 16) asked[i] = Start(http.Url(paths[i]));
    });
  }
  for (std::thread& t : hosts) t.join();
  hosts.clear();
  for (int i = 0; i < kWaiting; ++i) {
    ASSERT_NE(asked[i], 0u) << paths[i];
    expected[asked[i]] = i % 100 == 7 ? wire::kDownloadHttpNotFound : wire::kDownloadOk;
  }
  waiting = asked;
  std::sort(waiting.begin(), waiting.end());

  // All 64 have bytes, the thousand wait in the order asked.
  const Status first = AskUntil([&](const StatusSnapshot& s) {
    const std::map<uint32_t, DownloadStatus> all = ByNumber(s);
    for (uint32_t n : slow) {
      const auto it = all.find(n);
      if (it == all.end() || it->second.state != DownloadState::kRunning || it->second.bytes == 0) return false;
    }
    return true;
  });
  ASSERT_TRUE(first.answered);
  EXPECT_EQ(first.exit, 0);
  const zxservice::ServiceFigures& f = first.snapshot.figures;
  EXPECT_EQ(f.running, 64u);
  EXPECT_EQ(f.queued, 1000u);
  EXPECT_EQ(f.maxDownloads, 64u);
  EXPECT_EQ(f.maxQueued, 2000u);
  EXPECT_EQ(f.processId, service.pid());
  EXPECT_GT(f.bytesWritten, 0u);
  EXPECT_GE(f.connections, 1064u);
  EXPECT_GT(f.budgetUsed, 0u);
  EXPECT_EQ(f.budgetLimit, 256u << 20);
  std::map<uint32_t, DownloadStatus> all = ByNumber(first.snapshot);
  for (uint32_t n : slow) {
    const DownloadStatus& d = all[n];
    EXPECT_TRUE(d.totalKnown) << n;
    EXPECT_EQ(d.total, kSlowSize) << n;
    EXPECT_LE(d.bytes, kGateAfter) << n;
    EXPECT_EQ(d.attempt, 1u) << n;
    EXPECT_EQ(d.attempts, 6u) << n;
    EXPECT_EQ(d.url.compare(0, 7, "http://"), 0) << d.url;
  }
  for (size_t i = 0; i < waiting.size(); ++i) {
    const DownloadStatus& d = all[waiting[i]];
    ASSERT_EQ(d.state, DownloadState::kQueued) << waiting[i];
    EXPECT_EQ(d.ahead, i) << waiting[i];
    EXPECT_EQ(d.bytes, 0u);
  }

  // The rest of their bodies may come: asked again, the bytes have grown
  // and none went back.
  const uint64_t had = BytesOf(first.snapshot, slow);
  gate->store(true);
  const Status later = AskUntil([&](const StatusSnapshot& s) { return BytesOf(s, slow) > had; });
  ASSERT_GT(BytesOf(later.snapshot, slow), had);
  const std::map<uint32_t, DownloadStatus> now = ByNumber(later.snapshot);
  for (uint32_t n : slow) {
    const auto it = now.find(n);
    if (it != now.end() && it->second.state != DownloadState::kEnded)
      EXPECT_GE(it->second.bytes, all[n].bytes) << n;
  }

  // What the host gets (asked by 16 hosts at once), and what status then says.
  std::vector<uint32_t> numbers;
  for (const auto& e : expected) numbers.push_back(e.first);
  std::vector<uint32_t> values(numbers.size());
  for (size_t h = 0; h < 16; ++h) {
    hosts.emplace_back([&, h] {
      for (size_t i = h; i < numbers.size(); i += 16) values[i] = Await(numbers[i]);
    });
  }
  for (std::thread& t : hosts) t.join();
  std::map<uint32_t, uint32_t> got;
  for (size_t i = 0; i < numbers.size(); ++i) got[numbers[i]] = values[i];
  EXPECT_EQ(got, expected);
  const Status after = AskUntil([](const StatusSnapshot& s) {
    return s.figures.running == 0 && s.figures.queued == 0;
  });
  ASSERT_TRUE(after.answered);
  // The latest thousand that ended, each with the host's value.
  ASSERT_EQ(after.snapshot.downloads.size(), 1000u);
  for (const DownloadStatus& d : after.snapshot.downloads) {
    EXPECT_EQ(d.state, DownloadState::kEnded) << d.number;
    EXPECT_EQ(d.value, got[d.number]) << d.number;
    if (d.value == wire::kDownloadOk) EXPECT_FALSE(d.file.empty()) << d.number;
  }
  EXPECT_EQ(after.snapshot.figures.bytesWritten, kRunning * kSlowSize + [&] {
    uint64_t fast = 0;
    for (int i = 0; i < kWaiting; ++i) fast += i % 100 == 7 ? 0 : ("fast " + std::to_string(i)).size();
    return fast;
  }());
}

}  // namespace
