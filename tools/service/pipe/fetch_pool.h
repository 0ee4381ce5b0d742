// The threads of the function-2/3 HTTP fetches: at most --max-fetches at
// once, each taking the next waiting fetch when its own is done and ending
// when none waits; beyond them up to kFetchesWaitingPerRunning times as many
// wait their turn (a fetch then waits at most that many stall timeouts),
// the rest are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

namespace zxservice {

constexpr size_t kFetchesWaitingPerRunning = 4;

// A fetch waiting for its thread.
class FetchJob {
 public:
  virtual ~FetchJob() = default;
  virtual void Run() = 0;
  // Run ended with `e` (out of memory beyond the budget's reckoning).
  virtual void Fail(const std::exception& e) = 0;
};

class FetchPool {
 public:
  explicit FetchPool(uint32_t maxFetches) : maxFetches_(maxFetches) {}
  FetchPool(const FetchPool&) = delete;
  FetchPool& operator=(const FetchPool&) = delete;

  // How many fetches may wait.
  size_t maxWaiting() const { return kFetchesWaitingPerRunning * maxFetches_; }
  // Queues `job`, starting a thread for it while fewer than --max-fetches
  // run. False when too many wait already, or no thread can run it (the job
  // is then not taken).
  bool Queue(std::unique_ptr<FetchJob>& job);

 private:
  friend struct FetchThread;
  // A thread of the pool: the waiting fetches, one after another.
  void RunJobs();

  const uint32_t maxFetches_;
  std::mutex lock_;
  std::deque<std::unique_ptr<FetchJob>> waiting_;
  uint32_t threads_ = 0;
};

}  // namespace zxservice
