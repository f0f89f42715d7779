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
// as tasks in flight, every task starts at once. A sleeping thread is woken by one system call,
// for that thread alone or, for tasks staged together, for all of them at once; a woken thread
// takes no lock.
class WorkerPool {
 public:
  explicit WorkerPool(size_t size);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Lets the tasks handed over finish, then joins the threads.
  ~WorkerPool();

  // Hands the task to the next thread in turn, once that thread has finished its previous task,
  // and starts it; returns as soon as the thread has it.
  void submit(std::function<void()> task);
  // As submit, except that a sleeping thread is left asleep until startStaged: the task may
  // start at once, or only then.
  void stage(std::function<void()> task);
  // Wakes every thread whose task stage left waiting, in one system call.
  void startStaged();

 private:
  // A thread's state word, the one thing the submitting thread and the worker share besides the
  // task, which belongs to whichever of them the state names.
  enum State : uint32_t {
    kIdle,        // no task; the worker is awake
    kSleeping,    // no task; the worker sleeps on the pool's wake word
    kTask,        // the worker has a task
    kTaskWaited,  // the worker has a task, and a submit sleeps on the state until it is done
    kStop,        // the worker is to end
  };

  struct Worker {
    std::atomic<uint32_t> state{kIdle};
    std::function<void()> task;
    // Its bit of the pool's wake word's wake-up masks.
    uint32_t wakeBit = 0;
    std::thread thread;
  };

  static void work(Worker& worker, std::atomic<uint32_t>& wakeWord);
  // Waits until the worker has no task, then puts the task in place and gives it the next state;
  // tells whether the worker was asleep.
  static bool handOver(Worker& worker, State next, std::function<void()> task = nullptr);
  // Wakes the sleepers of the bits, having changed the wake word first so that a thread between
  // reading it and sleeping on it does not sleep.
  void wake(uint32_t bits);

  // Workers sleep on this word, each waking for its own bit; it changes at every wake-up.
  std::atomic<uint32_t> wakeWord_{0};
  std::vector<std::unique_ptr<Worker>> workers_;
  size_t next_ = 0;
  // The bits of the staged workers that sleep; used by the submitting thread alone.
  uint32_t stagedBits_ = 0;
};

}  // namespace tamsevo
