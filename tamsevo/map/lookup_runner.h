// What runs a map's lookups: worker threads with kept clients, or for plain UDP one loop over
// kept sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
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
  int64_t parallel = 26;   // lookups at once (and worker threads, each with its own client)
  int64_t rate = 200;      // lookups started per second at most; 0 for no limit
  bool prune = false;      // scope-aware pruning
};

// A lookup that is over: the grid index of its subnet and its record.
struct FinishedLookup {
  size_t index;
  MapRecord record;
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

// The runner for the settings: one loop over kept sockets for plain DNS over UDP, worker
// threads that each keep one client for every other transport.
std::unique_ptr<LookupRunner> lookupRunner(const MapSettings& settings);

}  // namespace tamsevo
