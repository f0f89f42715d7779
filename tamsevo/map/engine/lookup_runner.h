// What runs a map's lookups for the thread that drives the run.
#pragma once

#include <cstddef>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/base/saturating.h"
#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/grid/map_record.h"

namespace tamsevo {

// A lookup that is over: the grid index of its subnet, its record, and what caused its last
// failure when it got no reply.
struct FinishedLookup {
  size_t index;
  MapRecord record;
  Cause cause = Cause::Other;
};

// Runs up to `parallel` lookups at once for the thread that calls start and collect.
class LookupRunner {
 public:
  virtual ~LookupRunner() = default;
  // Starts the lookup of the subnet at the grid index; fewer than `parallel` are under way.
  virtual void start(size_t index, const Subnet& subnet) = 0;
  // Waits until some lookup is over, stop() is called or `until` passes, and appends the
  // lookups over by then. Gives false once stopped.
  virtual bool collect(SteadyTime until, std::vector<FinishedLookup>& finished) = 0;
  // Safe from any thread: collect returns soon, and false from then on.
  virtual void stop() = 0;
};

}  // namespace tamsevo
