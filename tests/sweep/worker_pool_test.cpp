#include "tamsevo/sweep/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tamsevo {
namespace {

// As std::latch, on a mutex and a condition: mingw-w64's libstdc++ 12 builds std::latch on an
// atomic wait that can miss its wake-up (GCC bug 106183) and hang the test under Wine.
class Latch {
 public:
  explicit Latch(size_t count) : left_(count) {}
  void count_down() {
    std::lock_guard lock(mutex_);
    if (--left_ == 0) reached_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    reached_.wait(lock, [this] { return left_ == 0; });
  }
  void arrive_and_wait() {
    count_down();
    wait();
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  size_t left_;
};

// A pool whose every thread must run at once: each task waits until all have started, so a
// task that never starts (a lost wake-up) or a pool that runs them one after the other hangs the
// test instead of passing it.
void runTogether(WorkerPool& pool, size_t tasks, bool staged, std::atomic<int>& done) {
  Latch started(tasks);
  Latch finished(tasks);
  for (size_t i = 0; i < tasks; ++i) {
    auto task = [&] {
      started.arrive_and_wait();
      done.fetch_add(1);
      finished.count_down();
    };
    if (staged) {
      pool.stage(task);
    } else {
      pool.submit(task);
    }
  }
  if (staged) pool.startStaged();
  finished.wait();
}

TEST(WorkerPoolTest, StagedAndSubmittedBatchesRunConcurrentlyRoundAfterRound) {
  struct Case {
    const char* name;
    size_t threads;
  };
  // Beyond 32 threads the wake-up bits are shared between threads.
  const Case cases[] = {{"one", 1}, {"a sweep's batch", 26}, {"shared wake-up bits", 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> done{0};
    int rounds = 0;
    {
      WorkerPool pool(c.threads);
      // Many rounds, alternating the two ways, so that a worker is handed a task while it is
      // about to sleep as well as while it sleeps.
      for (; rounds < 200; ++rounds) runTogether(pool, c.threads, rounds % 2 == 0, done);
    }
    EXPECT_EQ(done.load(), rounds * static_cast<int>(c.threads));
  }
}

TEST(WorkerPoolTest, TaskForABusyThreadWaitsForItsPreviousTaskAndAllRunBeforeTheEnd) {
  std::mutex mutex;
  std::vector<int> ran;
  {
    WorkerPool pool(2);
    // The third and later tasks go to threads that may still run an earlier one.
    for (int i = 0; i < 50; ++i) {
      pool.stage([&, i] {
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(i);
      });
    }
    // The last ones are left staged: the pool's end still runs them.
  }
  std::sort(ran.begin(), ran.end());
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(ran, expected);
}

}  // namespace
}  // namespace tamsevo
