/*
 * Passes lookups from a driving thread to a pool of workers and brings their records back. start
 * queues a task, a worker runs it blocking and files its record, and collect moves the filed
 * records out. Both queues and both flags sit in one locked struct, with a condition variable for
 * each direction. stop only ends collecting; the destructor ends the workers.
 */
#include "tamsevo/map/engine/thread_runner.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "tamsevo/map/engine/subnet_lookup.h"
#include "tamsevo/query/resolver.h"

namespace tamsevo {

ThreadRunner::ThreadRunner(MapSettings settings) : settings_(std::move(settings)) {}

ThreadRunner::~ThreadRunner() {
  // A worker leaves only once the queue is empty, so tasks still queued are looked up before the
  // joins return.
  shared_.lock()->closed = true;
  jobReady_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ThreadRunner::start(const LookupTask& task) {
  if (workers_.empty()) {
    const auto count = static_cast<size_t>(std::max<int64_t>(1, settings_.parallel));
    for (size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
  }
  shared_.lock()->jobs.push_back(task);
  jobReady_.notify_one();
}

bool ThreadRunner::collect(SteadyTime until, std::vector<FinishedLookup>& finished) {
  auto shared = shared_.lock();
  shared.waitUntil(finishedReady_, until,
                   [](const Shared& s) { return s.stopped || !s.finished.empty(); });
  // A time-out gives true with nothing appended; after stop, finished records are left where they
  // are.
  if (shared->stopped) return false;
  for (FinishedLookup& done : shared->finished) finished.push_back(std::move(done));
  shared->finished.clear();
  return true;
}

void ThreadRunner::stop() {
  shared_.lock()->stopped = true;
  finishedReady_.notify_all();
}

void ThreadRunner::work() {
  // Opening sends nothing: a client connects at its first lookup.
  std::vector<std::unique_ptr<ResolverClient>> clients;
  // Kept in the settings' order, because a task's resolver number indexes both lists.
  for (const MapResolver& resolver : settings_.resolvers) {
    clients.push_back(openResolverClient(resolver.address, settings_.client));
  }
  SubnetLookup lookup(settings_.question);
  for (;;) {
    LookupTask job;
    {
      auto shared = shared_.lock();
      shared.wait(jobReady_, [](const Shared& s) { return s.closed || !s.jobs.empty(); });
      if (shared->jobs.empty()) break;
      job = shared->jobs.front();
      shared->jobs.pop_front();
    }
    // Runs with the lock released, so the other workers can take and finish jobs meanwhile.
    lookUpSubnet(*clients[job.resolver], lookup, settings_.domains[job.domain],
                 settings_.resolvers[job.resolver].shown, job.subnet);
    shared_.lock()->finished.push_back({job.id, std::move(lookup.record()), lookup.lastCause()});
    finishedReady_.notify_one();
  }
  for (auto& client : clients) (void)client->close();
}

}  // namespace tamsevo
