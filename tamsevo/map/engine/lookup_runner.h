// What runs a map's lookups for the thread that drives the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/base/saturating.h"
#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/grid/map_record.h"

namespace tamsevo {

// One lookup to run: a subnet asked for a domain of one resolver, both by their index in the
// run's settings; `id` comes back with its outcome.
struct LookupTask {
  uint64_t id = 0;
  size_t domain = 0;
  size_t resolver = 0;
  Subnet subnet;
};

// A lookup that is over: its task's id, its record, and what caused its last failure when it
// got no reply.
struct FinishedLookup {
  uint64_t id = 0;
  MapRecord record;
  Cause cause = Cause::Other;
};

// Runs up to `parallel` lookups at once for the thread that calls start and collect.
class LookupRunner {
 public:
  virtual ~LookupRunner() = default;
  // Starts a lookup; fewer than `parallel` are under way.
  virtual void start(const LookupTask& task) = 0;
  // Waits until some lookup is over, stop() is called or `until` passes, and appends the
  // lookups over by then. Gives false once stopped.
  virtual bool collect(SteadyTime until, std::vector<FinishedLookup>& finished) = 0;
  // Safe from any thread: collect returns soon, and false from then on.
  virtual void stop() = 0;
  // Takes back a record that has been written out, whose texts' room a later lookup may reuse;
  // a runner that has no use for it lets it go.
  virtual void giveBack(MapRecord&& written) { (void)written; }
};

}  // namespace tamsevo
