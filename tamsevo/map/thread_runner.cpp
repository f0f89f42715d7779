/*
 * Hands lookups to worker threads through a queue and gathers their records for the thread that
 * collects. start queues a job, work runs it outside the lock and puts its record into finished_,
 * and collect moves the records out. mutex_ guards both lists and both flags; workers_ is used
 * without it, so start and the destructor must not run at the same time.
 */
#include "tamsevo/map/thread_runner.h"

#include <algorithm>

#include "tamsevo/query/resolver.h"

namespace tamsevo {

ThreadRunner::~ThreadRunner() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  jobReady_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ThreadRunner::start(size_t index, const Subnet& subnet) {
  if (workers_.empty()) {
    const auto count = static_cast<size_t>(std::max<int64_t>(1, settings_.parallel));
    for (size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({index, subnet});
  }
  jobReady_.notify_one();
}

bool ThreadRunner::collect(SteadyTime until, std::vector<FinishedLookup>& finished) {
  std::unique_lock lock(mutex_);
  // A time-out returns true as well, with nothing added; false comes from stop() alone.
  finishedReady_.wait_until(lock, until, [this] { return stopped_ || !finished_.empty(); });
  if (stopped_) return false;
  for (FinishedLookup& done : finished_) finished.push_back(std::move(done));
  finished_.clear();
  return true;
}

void ThreadRunner::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  finishedReady_.notify_all();
}

void ThreadRunner::work() {
  std::unique_ptr<ResolverClient> client;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      jobReady_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
      // Closing ends a worker only once the queue is empty, so queued jobs are still done before
      // the destructor returns.
      if (jobs_.empty()) break;
      job = jobs_.front();
      jobs_.pop_front();
    }
    MapRecord record;
    // A client that cannot be opened costs this job only: the worker tries again at its next one.
    if (!client) {
      auto made = openResolverClient(settings_.resolver, settings_.client);
      if (made.ok()) client = std::move(*made);
      if (!made.ok()) {
        record.subnet = job.subnet.text();
        record.error = made.error().message();
      }
    }
    if (client) record = lookUpSubnet(*client, settings_.question, job.subnet);
    {
      std::lock_guard lock(mutex_);
      finished_.push_back({job.index, std::move(record)});
    }
    finishedReady_.notify_one();
  }
  if (client) (void)client->close();
}

}  // namespace tamsevo
