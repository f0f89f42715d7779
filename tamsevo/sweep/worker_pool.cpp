#include "tamsevo/sweep/worker_pool.h"

#include <utility>

#include "tamsevo/sweep/futex.h"

namespace tamsevo {
WorkerPool::WorkerPool(size_t size) {
  workers_.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->thread = std::thread(work, std::ref(*worker));
    workers_.push_back(std::move(worker));
  }
}

WorkerPool::~WorkerPool() {
  for (auto& worker : workers_) handOver(*worker, kStop);
  for (auto& worker : workers_) worker->thread.join();
}

void WorkerPool::submit(std::function<void()> task) {
  Worker& worker = *workers_[next_];
  next_ = (next_ + 1) % workers_.size();
  handOver(worker, kTask, std::move(task));
}

void WorkerPool::handOver(Worker& worker, State next, std::function<void()> task) {
  for (;;) {
    uint32_t state = worker.state.load(std::memory_order_acquire);
    if (state == kTask) {
      if (!worker.state.compare_exchange_weak(state, kTaskWaited)) continue;
      state = kTaskWaited;
    }
    if (state == kTaskWaited) {
      futexWait(worker.state, kTaskWaited);
      continue;
    }
    // Idle or sleeping: the task is this thread's to set until the state says otherwise.
    worker.task = std::move(task);
    if (worker.state.exchange(next, std::memory_order_acq_rel) == kSleeping) {
      futexWakeOne(worker.state);
    }
    return;
  }
}

void WorkerPool::work(Worker& worker) {
  for (;;) {
    uint32_t state = worker.state.load(std::memory_order_acquire);
    if (state == kStop) return;
    if (state == kIdle) {
      // Announce the sleep first, so that a hand-over in between knows to wake this thread.
      if (worker.state.compare_exchange_weak(state, kSleeping)) futexWait(worker.state, kSleeping);
      continue;
    }
    if (state == kSleeping) {
      futexWait(worker.state, kSleeping);
      continue;
    }
    worker.task();
    worker.task = nullptr;
    if (worker.state.exchange(kIdle, std::memory_order_acq_rel) == kTaskWaited) {
      futexWakeOne(worker.state);
    }
  }
}

}  // namespace tamsevo
