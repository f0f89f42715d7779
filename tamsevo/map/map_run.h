// The engine of a map: worker threads that each keep one client for all their lookups, fed in
// the ask order at a limited rate, their records put back into grid order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tamsevo/base/saturating.h"
#include "tamsevo/map/grid.h"
#include "tamsevo/map/map_record.h"
#include "tamsevo/map/subnet_lookup.h"
#include "tamsevo/query/transport/client.h"

namespace tamsevo {

// How a map asks.
struct MapSettings {
  SubnetQuestion question;
  std::string resolver;    // the resolver address, as openResolverClient takes it
  ResolverOptions client;  // time-out and certificate checks of every client
  int64_t parallel = 26;   // lookups at once, and worker threads (each with its own client)
  int64_t rate = 200;      // lookups started per second at most; 0 for no limit
  bool prune = false;      // scope-aware pruning
};

// The counts of a run so far.
struct MapTally {
  size_t total = 0;     // subnets in the grid
  size_t written = 0;   // records handed on in grid order
  size_t asked = 0;     // lookups started
  size_t finished = 0;  // lookups over
  size_t replied = 0;   // lookups that got a reply
  size_t failed = 0;    // lookups that got none
  size_t inferred = 0;  // subnets covered by another's reply, not asked
};

class MapRun {
 public:
  // `write` gets each record in grid order, and `flush` is called after each run of records
  // that became ready together; `progress` (may be empty) is called from run() at most ten
  // times a second and once at its end.
  MapRun(const Grid& grid, MapSettings settings, std::function<void(MapRecord&&)> write,
         std::function<void()> flush,
         std::function<void(const MapTally&, SteadyTime started)> progress);
  MapRun(const MapRun&) = delete;
  MapRun& operator=(const MapRun&) = delete;
  // Lets the workers end their lookups and joins them.
  ~MapRun();

  // Asks the grid; returns once every record has been written (false) or after stop (true).
  // After a stop, lookups in flight go on in their threads: end the process rather than wait.
  bool run();
  // Safe from any thread: no more lookups are started and run() returns soon.
  void stop();

  const MapTally& tally() const { return tally_; }
  // After run(): the records gathered but not written (a stop leaves some waiting for an
  // earlier one), in grid order.
  std::vector<MapRecord> unwritten() const;

 private:
  struct Done {
    size_t index;
    MapRecord record;
  };

  void work();
  bool takeJob(size_t& index);
  void finish(size_t index, MapRecord record);

  const Grid& grid_;
  MapSettings settings_;
  std::function<void(MapRecord&&)> write_;
  std::function<void()> flush_;
  std::function<void(const MapTally&, SteadyTime)> progress_;
  MapTally tally_;
  std::vector<std::pair<size_t, MapRecord>> unwritten_;

  // Shared between run() and the workers, only under mutex_.
  std::mutex mutex_;
  std::condition_variable jobReady_;
  std::condition_variable doneReady_;
  std::deque<size_t> jobs_;
  std::deque<Done> done_;
  bool closed_ = false;   // no more jobs: workers end
  bool stopped_ = false;  // stop() was called

  std::vector<std::thread> workers_;
};

}  // namespace tamsevo
