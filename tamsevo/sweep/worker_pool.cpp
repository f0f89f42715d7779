#include "tamsevo/sweep/worker_pool.h"

#include <utility>

#include "tamsevo/platform/wait.h"

namespace tamsevo {

WorkerPool::WorkerPool(size_t size) {
  workers_.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    auto worker = std::make_unique<Worker>();
    // Past 32 threads bits are shared: a wake-up may then rouse a neighbour, which sleeps again.
    worker->wakeBit = uint32_t{1} << (i % 32);
    worker->thread = std::thread(work, std::ref(*worker), std::ref(wakeWord_));
    workers_.push_back(std::move(worker));
  }
}

WorkerPool::~WorkerPool() {
  startStaged();
  for (auto& worker : workers_) {
    if (handOver(*worker, kStop)) wake(worker->wakeBit);
  }
  for (auto& worker : workers_) worker->thread.join();
}

void WorkerPool::submit(std::function<void()> task) {
  stage(std::move(task));
  startStaged();
}

void WorkerPool::stage(std::function<void()> task) {
  Worker& worker = *workers_[next_];
  next_ = (next_ + 1) % workers_.size();
  // A task staged earlier on this thread may still wait for its wake-up, and the hand-over
  // below waits for that task's end.
  if ((stagedBits_ & worker.wakeBit) != 0) startStaged();
  if (handOver(worker, kTask, std::move(task))) stagedBits_ |= worker.wakeBit;
}

void WorkerPool::startStaged() {
  if (stagedBits_ == 0) return;
  wake(stagedBits_);
  stagedBits_ = 0;
}

void WorkerPool::wake(uint32_t bits) {
  wakeWord_.fetch_add(1);
  futexWakeBits(wakeWord_, bits);
}

bool WorkerPool::handOver(Worker& worker, State next, std::function<void()> task) {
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
    return worker.state.exchange(next, std::memory_order_acq_rel) == kSleeping;
  }
}

void WorkerPool::work(Worker& worker, std::atomic<uint32_t>& wakeWord) {
  for (;;) {
    // Read before the state: a hand-over that follows the state's check changes the word after
    // it, so the sleep below does not begin.
    const uint32_t seen = wakeWord.load();
    uint32_t state = worker.state.load();
    if (state == kStop) return;
    if (state == kIdle) {
      // Announce the sleep first, so that a hand-over in between knows to wake this thread.
      if (worker.state.compare_exchange_weak(state, kSleeping)) {
        futexWaitBits(wakeWord, seen, worker.wakeBit);
      }
      continue;
    }
    if (state == kSleeping) {
      futexWaitBits(wakeWord, seen, worker.wakeBit);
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
