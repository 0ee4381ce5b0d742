/*
 * Runs queued jobs on threads started on demand, which end when the queue is empty; lock_ guards
 * the queue and the thread count together.
 */
#include "service/pipe/fetch_pool.h"

#include <process.h>
#include <windows.h>

#include "win32/guards.h"

namespace zxservice {

struct FetchThread {
  static unsigned __stdcall Entry(void* pool) {
    static_cast<FetchPool*>(pool)->RunJobs();
    return 0;
  }
};

void FetchPool::RunJobs() {
  for (;;) {
    std::unique_ptr<FetchJob> job;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (waiting_.empty()) {
        // Counted down under the lock that saw the queue empty, so that Queue never relies on a
        // thread about to end.
        --threads_;
        return;
      }
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    try {
      job->Run();
    } catch (const std::exception& e) {
      job->Fail(e);
    }
  }
}

bool FetchPool::Queue(std::unique_ptr<FetchJob>& job) {
  std::lock_guard<std::mutex> hold(lock_);
  if (waiting_.size() >= maxWaiting()) return false;
  waiting_.push_back(std::move(job));
  if (threads_ < maxFetches_) {
    const ScopedHandle thread(
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, FetchThread::Entry, this, 0, nullptr)));
    // If the start fails while other threads run, the job stays queued for one of them.
    if (thread.valid()) {
      ++threads_;
    } else if (threads_ == 0) {
      // No thread to run it: give it back.
      job = std::move(waiting_.back());
      waiting_.pop_back();
      return false;
    }
  }
  return true;
}

}  // namespace zxservice
