// The engine of a map: every domain in turn, each subnet of the grid asked of every resolver, in
// the ask order, at a limited rate, at most `parallel` lookups at once; checks of scope claims
// and refined cells asked as they come up; the records put back into order.
#pragma once

#include <cstddef>
#include <deque>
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
#include "tamsevo/map/engine/pair_tally.h"
#include "tamsevo/map/engine/reorder.h"
#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/grid/map_record.h"

namespace tamsevo {

// The counts of a run so far.
struct MapTally {
  size_t total = 0;          // places: the grid's subnets × resolvers × domains
  size_t placed = 0;         // places whose records are all in (asked, inferred or refined)
  size_t written = 0;        // records handed on in order, refined ones included
  size_t asked = 0;          // lookups started, checks and refined cells included
  size_t finished = 0;       // lookups over
  size_t replied = 0;        // lookups that got a reply
  size_t failed = 0;         // lookups that got none
  size_t inferred = 0;       // subnets covered by another's reply, not asked
  size_t claimsChecked = 0;  // covering replies whose claim checks have all come in
  size_t claimsBroken = 0;   // of those, the ones a check got another answer set for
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
  // `write` gets each record in order, and `flush` is called after each run of records that
  // became ready together; `progress` (may be empty) is called from run() at most ten times a
  // second and once at its end.
  MapRun(const Grid& grid, MapSettings settings, std::function<void(MapRecord&&)> write,
         std::function<void()> flush,
         std::function<void(const MapTally&, SteadyTime started)> progress);
  // The same with the runner given, rather than the one the settings' resolvers call for.
  MapRun(const Grid& grid, MapSettings settings, std::unique_ptr<LookupRunner> runner,
         std::function<void(MapRecord&&)> write, std::function<void()> flush,
         std::function<void(const MapTally&, SteadyTime started)> progress);
  ~MapRun();

  // Before run(), for a run that goes on after an earlier one of the same settings: each of its
  // places' own records, in order (counted, and compared across resolvers)...
  void countEarlier(const MapRecord& record);
  // ...then the records of the domain it was cut in, whole places in order as it wrote them
  // (refined cells included). The run goes on after them; nothing earlier is written again.
  void resumeAfter(std::vector<MapRecord> partialDomain);

  // Asks the grid; returns once every record has been written, or when the run ends early.
  // After an early end, lookups in flight may still be under way in worker threads: end the
  // process rather than wait for them.
  RunEnd run();
  // Safe from any thread: no more lookups are started and run() returns soon.
  void stop();
  // Why a run gave up or met a local fault: one line.
  const std::string& endReason() const { return endReason_; }

  const MapTally& tally() const { return tally_; }
  // Each pair of resolvers, first with second, in the order given.
  const std::vector<PairTally>& pairs() const { return pairs_.pairs(); }
  // After an early end: the records gathered but not written, in order.
  std::vector<MapRecord> unwritten() const;
  // The last failure's text, for a run in which no lookup got a reply.
  const std::string& lastError() const { return lastError_; }

 private:
  struct Pass;
  struct Cell;
  struct Pending;
  struct Claim;

  // The records of one place, in the order they are written: the place's own, then those of
  // the cells its reply refined, depth first.
  using Placed = std::vector<MapRecord>;

  // The next lookup to start, if the limits and the orders allow one now.
  std::optional<LookupTask> nextTask();
  // Starts the pass of the next domain, when one is left.
  bool beginPass();
  // Keeps what a lookup is for until it is over; gives the lookup's id.
  uint64_t track(Pending pending);
  // The records of a place that has no refined cells: its own, moved into an emptied list of
  // an earlier place when there is one.
  Placed alone(MapRecord&& record);
  // Takes one lookup that is over; gives how the run must end because of it, if it must.
  std::optional<RunEnd> take(FinishedLookup& done);
  // A covering reply: the subnets its scope claims are inferred, but for the checks of its
  // claim, which are asked.
  // Places below `skipBelow` were written by an earlier run.
  void cover(Pass& pass, size_t index, size_t resolver, const MapRecord& record,
             const std::vector<size_t>& covered, size_t skipBelow = 0);
  // A cell whose reply's scope is longer than its subnet's prefix: its finer cells are asked.
  bool refine(Pass& pass, size_t place, Cell& cell);
  void place(Pass& pass, size_t place, Placed placed);
  // Writes what is ready, pass after pass.
  void writeReady();
  std::optional<RunEnd> judge(const FinishedLookup& done);

  const Grid& grid_;
  MapSettings settings_;
  std::unique_ptr<LookupRunner> runner_;
  std::function<void(MapRecord&&)> write_;
  std::function<void()> flush_;
  std::function<void(const MapTally&, SteadyTime)> progress_;
  MapTally tally_;
  PairCounter pairs_;
  std::string endReason_;
  std::string lastError_;

  std::deque<std::unique_ptr<Pass>> passes_;  // the first is the one being written
  size_t nextDomain_ = 0;
  std::deque<LookupTask> extra_;  // checks and refined cells, asked before the grid's next
  // By lookup id: what each lookup in flight is for; the ids of lookups over are used again.
  std::vector<Pending> pending_;
  std::vector<uint64_t> freeIds_;
  std::vector<Placed> spentPlaced_;
  size_t inFlight_ = 0;
  std::vector<MapRecord> resumed_;  // an earlier run's records, replayed by the first pass
  size_t earlierPlaces_ = 0;
  // Whether every lookup over so far failed for one cause, which: while true after the first
  // lookups, the run gives up.
  bool oneFailure_ = true;
  Cause failureCause_ = Cause::Other;
};

}  // namespace tamsevo
