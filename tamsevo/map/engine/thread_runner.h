// Lookups on worker threads, each keeping one client for all its lookups.
#pragma once

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "tamsevo/base/lock_guarded.h"
#include "tamsevo/map/engine/lookup_runner.h"
#include "tamsevo/map/engine/map_settings.h"

namespace tamsevo {

// `parallel` worker threads, started at the first lookup. Each keeps one client per resolver for
// all its lookups (a TLS, QUIC or HTTP connection stays open), so a grid costs one connection per
// worker and resolver rather than one per subnet.
class ThreadRunner final : public LookupRunner {
 public:
  explicit ThreadRunner(MapSettings settings);
  ThreadRunner(const ThreadRunner&) = delete;
  ThreadRunner& operator=(const ThreadRunner&) = delete;
  // Lets the workers end their lookups and joins them.
  ~ThreadRunner() override;

  void start(const LookupTask& task) override;
  bool collect(SteadyTime until, std::vector<FinishedLookup>& finished) override;
  void stop() override;

 private:
  // What the workers and the driving thread share.
  struct Shared {
    std::deque<LookupTask> jobs;
    std::vector<FinishedLookup> finished;
    bool closed = false;   // no more jobs: the workers end
    bool stopped = false;  // stop() was called
  };
  void work();

  const MapSettings settings_;
  LockGuarded<Shared> shared_;
  std::condition_variable jobReady_;
  std::condition_variable finishedReady_;
  std::vector<std::thread> workers_;
};

}  // namespace tamsevo
