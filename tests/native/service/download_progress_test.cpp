// What the download engine shows of its downloads for the service's status
// (DownloadEngine::Progress, Figures), natively on the engine's rig: each
// download's phase as it moves (queued with its place, connecting, running
// with its bytes and total, waiting to retry with its attempt and back-off,
// ended with its value), the order they are listed in, and the figures.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine_rig.h"
#include "wire/values.h"

namespace {

using namespace zxservice;
using namespace enginerig;

// Polls the engine's progress until `ready` holds of it (bounded).
template <typename Ready>
std::vector<DownloadProgress> AwaitProgress(DownloadEngine& engine, Ready ready) {
  std::vector<DownloadProgress> p;
  for (int i = 0; i < 2000; ++i) {
    p = engine.Progress(kHost, 100);
    if (ready(p)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return p;
}

const DownloadProgress* Find(const std::vector<DownloadProgress>& all, uint32_t number) {
  for (const DownloadProgress& p : all) {
    if (p.number == number) return &p;
  }
  return nullptr;
}

TEST(ServiceEngineProgress, EachDownloadAsItMovesFromTheQueueToItsEnd) {
  EngineOptions o = EngineUnderTest::Options();
  o.maxDownloads = 2;
  o.maxQueued = 10;
  EngineUnderTest t(o);
  const std::string body(5000, 'x');
  Answer slow = Ok(body);
  slow.holdAt = 2000;
  t.web.Serve("http://h/run.bin", {slow});
  Answer held = Ok("abc");
  held.hold = true;
  t.web.Serve("http://h/ask.bin", {held});
  t.web.Serve("http://h/q1.bin", {Ok("1")});
  t.web.Serve("http://h/q2.bin", {Ok("22")});
  const uint32_t running = t.Start("http://h/run.bin");
  const uint32_t asking = t.Start("http://h/ask.bin");
  const uint32_t first = t.Start("http://h/q1.bin");
  const uint32_t second = t.Start("http://h/q2.bin");

  std::vector<DownloadProgress> p = AwaitProgress(t.engine(), [&](const std::vector<DownloadProgress>& all) {
    const DownloadProgress* r = Find(all, running);
    return r != nullptr && r->bytes == 2000;
  });
  ASSERT_EQ(p.size(), 4u);
  // Running ones by number, then the queue in its order.
  EXPECT_EQ(p[0].number, running);
  EXPECT_EQ(p[0].phase, DownloadPhase::kRunning);
  EXPECT_EQ(p[0].url, "http://h/run.bin");
  EXPECT_EQ(p[0].bytes, 2000u);
  EXPECT_TRUE(p[0].totalKnown);
  EXPECT_EQ(p[0].total, 5000u);
  EXPECT_EQ(p[0].attempt, 1u);
  EXPECT_EQ(p[0].attempts, 3u);  // --retries 2
  EXPECT_NE(p[0].path.find(".part"), std::string::npos) << p[0].path;
  EXPECT_EQ(p[1].number, asking);
  EXPECT_EQ(p[1].phase, DownloadPhase::kConnecting);
  EXPECT_EQ(p[1].bytes, 0u);
  EXPECT_FALSE(p[1].totalKnown);
  EXPECT_EQ(p[2].number, first);
  EXPECT_EQ(p[2].phase, DownloadPhase::kQueued);
  EXPECT_EQ(p[2].ahead, 0u);
  EXPECT_EQ(p[2].attempt, 0u);
  EXPECT_EQ(p[3].number, second);
  EXPECT_EQ(p[3].ahead, 1u);
  EngineFigures f = t.engine().Figures();
  EXPECT_EQ(f.running, 2u);
  EXPECT_EQ(f.queued, 2u);
  EXPECT_EQ(f.maxDownloads, 2u);
  EXPECT_EQ(f.maxQueued, 10u);
  EXPECT_EQ(f.bytesWritten, 2000u);

  t.web.Release();
  for (uint32_t n : {running, asking, first, second}) EXPECT_EQ(t.AwaitValue(n), wire::kDownloadOk);
  p = AwaitProgress(t.engine(), [](const std::vector<DownloadProgress>& all) {
    for (const DownloadProgress& d : all) {
      if (d.phase != DownloadPhase::kEnded) return false;
    }
    return true;
  });
  // Ended ones, newest first, with their value and bytes.
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].number, second);
  EXPECT_EQ(p[3].number, running);
  EXPECT_EQ(p[3].phase, DownloadPhase::kEnded);
  EXPECT_EQ(p[3].value, wire::kDownloadOk);
  EXPECT_EQ(p[3].bytes, 5000u);
  EXPECT_EQ(p[3].path, "C:\\dl\\run.bin");
  EXPECT_EQ(t.engine().Figures().bytesWritten, 5000u + 3 + 1 + 2);
  EXPECT_EQ(t.engine().Progress(kHost, 1).size(), 1u);  // only so many ended ones
  // Another user's downloads are not theirs to see; the same user's are.
  EXPECT_TRUE(t.engine().Progress(kOtherUser, 100).empty());
  EXPECT_EQ(t.engine().Progress(kSameUser, 100).size(), 4u);
}

TEST(ServiceEngineProgress, ADownloadWaitingToRetrySaysItsNextAttemptAndWhen) {
  EngineOptions o = EngineUnderTest::Options();
  o.retryDelayMs = 4000;
  EngineUnderTest t(o);
  std::vector<DownloadProgress> seen;
  // The back-off's first sleep: the download waits to retry.
  t.clock.onSleep = [&] {
    if (seen.empty()) seen = t.engine().Progress(kHost, 0);
  };
  t.web.Serve("http://h/503.bin", {Status(503), Ok("done")});
  EXPECT_EQ(t.Download("http://h/503.bin"), wire::kDownloadOk);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].phase, DownloadPhase::kWaitingToRetry);
  EXPECT_EQ(seen[0].attempt, 1u);
  EXPECT_EQ(seen[0].attempts, 3u);
  // The first back-off, with its jitter: never under half the delay (retry_policy.h).
  EXPECT_GE(seen[0].retryInMs, 2000u);
  EXPECT_LE(seen[0].retryInMs, 4000u);
}

}  // namespace
