// A fixed set of threads that run submitted tasks, so a sweep does not pay for a thread per lookup.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tamsevo {

// Runs each submitted task on one of `size` threads; with as many threads as tasks in flight,
// every task starts at once.
class WorkerPool {
 public:
  explicit WorkerPool(size_t size);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Lets the queued tasks finish, then joins the threads.
  ~WorkerPool();

  // Queues the task and returns at once.
  void submit(std::function<void()> task);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tamsevo
