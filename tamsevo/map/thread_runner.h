// Lookups on worker threads, each keeping one client for all its lookups.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tamsevo/map/lookup_runner.h"

namespace tamsevo {

// `parallel` worker threads, started at the first lookup. Each makes its client at its first
// lookup and keeps it (a TLS, QUIC or HTTP connection stays open), so a grid costs one
// connection per worker rather than one per subnet.
class ThreadRunner final : public LookupRunner {
 public:
  explicit ThreadRunner(MapSettings settings) : settings_(std::move(settings)) {}
  ThreadRunner(const ThreadRunner&) = delete;
  ThreadRunner& operator=(const ThreadRunner&) = delete;
  // Lets the workers end their lookups and joins them.
  ~ThreadRunner() override;

  void start(size_t index, const Subnet& subnet) override;
  bool collect(SteadyTime until, std::vector<FinishedLookup>& finished) override;
  void stop() override;

 private:
  struct Job {
    size_t index;
    Subnet subnet;
  };
  void work();

  const MapSettings settings_;
  // Shared with the workers, only under mutex_.
  std::mutex mutex_;
  std::condition_variable jobReady_;
  std::condition_variable finishedReady_;
  std::deque<Job> jobs_;
  std::vector<FinishedLookup> finished_;
  bool closed_ = false;   // no more jobs: the workers end
  bool stopped_ = false;  // stop() was called

  std::vector<std::thread> workers_;
};

}  // namespace tamsevo
