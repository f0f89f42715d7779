// The engine of a map: lookups started in the ask order at a limited rate, at most `parallel`
// at once, their records put back into grid order.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "tamsevo/base/saturating.h"
#include "tamsevo/map/engine/lookup_runner.h"
#include "tamsevo/map/engine/map_settings.h"
#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/grid/map_record.h"

namespace tamsevo {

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

  // Asks the grid; returns once every record has been written (false) or after stop (true).
  // After a stop, lookups in flight may still be under way in worker threads: end the process
  // rather than wait for them.
  bool run();
  // Safe from any thread: no more lookups are started and run() returns soon.
  void stop() { runner_->stop(); }

  const MapTally& tally() const { return tally_; }
  // After a stop: the records gathered but not written (each waits for an earlier one), in
  // grid order.
  std::vector<MapRecord> unwritten() const;

 private:
  const Grid& grid_;
  MapSettings settings_;
  std::unique_ptr<LookupRunner> runner_;
  std::function<void(MapRecord&&)> write_;
  std::function<void()> flush_;
  std::function<void(const MapTally&, SteadyTime)> progress_;
  MapTally tally_;
  std::vector<std::pair<size_t, MapRecord>> unwritten_;
};

}  // namespace tamsevo
