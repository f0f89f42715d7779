// A fixed set of threads that run submitted tasks, so a sweep does not pay for a thread per lookup.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tamsevo {

// Runs each submitted task on one of `size` threads, handed to them in turn; with as many threads
// as tasks in flight, every task starts at once. A hand-over costs one wake-up of that thread
// alone: each thread sleeps on a futex word of its own, with no lock to take after waking.
class WorkerPool {
 public:
  explicit WorkerPool(size_t size);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Lets the tasks handed over finish, then joins the threads.
  ~WorkerPool();

  // Hands the task to the next thread in turn, once that thread has finished its previous task;
  // returns as soon as it has it.
  void submit(std::function<void()> task);

 private:
  // A thread's state word, the one thing the submitting thread and the worker share besides the
  // task, which belongs to whichever of them the state names.
  enum State : uint32_t {
    kIdle,        // no task; the worker is awake
    kSleeping,    // no task; the worker sleeps on the word
    kTask,        // the worker has a task
    kTaskWaited,  // the worker has a task, and a submit sleeps on the word until it is done
    kStop,        // the worker is to end
  };

  struct Worker {
    std::atomic<uint32_t> state{kIdle};
    std::function<void()> task;
    std::thread thread;
  };

  static void work(Worker& worker);
  // Waits until the worker has no task, then puts the task in place, gives it the next state and
  // wakes it if it sleeps.
  static void handOver(Worker& worker, State next, std::function<void()> task = nullptr);

  std::vector<std::unique_ptr<Worker>> workers_;
  size_t next_ = 0;
};

}  // namespace tamsevo
