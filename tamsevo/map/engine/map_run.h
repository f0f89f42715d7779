// The engine of a map: lookups started in the ask order at a limited rate, at most `parallel`
// at once, their records put back into grid order.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamsevo/base/saturating.h"
#include "tamsevo/map/engine/ask_order.h"
#include "tamsevo/map/engine/lookup_runner.h"
#include "tamsevo/map/engine/map_settings.h"
#include "tamsevo/map/engine/reorder.h"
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

// How a run ended.
enum class RunEnd {
  kDone,        // every record written
  kStopped,     // stop() was called: a signal, or the records could not be written
  kGaveUp,      // the first lookups all failed the same way: the resolver does not serve us
  kLocalFault,  // this machine ran out of something a lookup needs (descriptors, memory)
};

class MapRun {
 public:
  // `write` gets each record in grid order, and `flush` is called after each run of records
  // that became ready together; `progress` (may be empty) is called from run() at most ten
  // times a second and once at its end.
  MapRun(const Grid& grid, MapSettings settings, std::function<void(MapRecord&&)> write,
         std::function<void()> flush,
         std::function<void(const MapTally&, SteadyTime started)> progress);

  // Asks the grid; returns once every record has been written, or when the run ends early.
  // After an early end, lookups in flight may still be under way in worker threads: end the
  // process rather than wait for them.
  RunEnd run();
  // Why a run gave up or met a local fault: one line.
  const std::string& endReason() const { return endReason_; }
  // Safe from any thread: no more lookups are started and run() returns soon.
  void stop() { runner_->stop(); }

  const MapTally& tally() const { return tally_; }
  // After an early end: the records gathered but not written (each waits for an earlier one),
  // in grid order.
  std::vector<MapRecord> unwritten() const;
  // The last failure's text, for a run in which no lookup got a reply.
  const std::string& lastError() const { return lastError_; }

 private:
  // Takes one lookup that is over: its record and those its reply covers go to `reorder`.
  // Gives how the run must end because of it, if it must.
  std::optional<RunEnd> take(FinishedLookup& done, AskOrder& order, ReorderBuffer& reorder);
  // Keeps what an early end leaves: the records gathered but not written.
  void keepUnwritten(std::vector<FinishedLookup>& finished, const ReorderBuffer& reorder);

  const Grid& grid_;
  MapSettings settings_;
  std::unique_ptr<LookupRunner> runner_;
  std::function<void(MapRecord&&)> write_;
  std::function<void()> flush_;
  std::function<void(const MapTally&, SteadyTime)> progress_;
  MapTally tally_;
  std::vector<std::pair<size_t, MapRecord>> unwritten_;
  std::string endReason_;
  std::string lastError_;
  // Whether every lookup over so far failed for one cause, which: while true after the first
  // lookups, the run gives up.
  bool oneFailure_ = true;
  Cause failureCause_ = Cause::Other;
};

}  // namespace tamsevo
