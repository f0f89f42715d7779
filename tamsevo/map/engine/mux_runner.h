// Many lookups at once from one thread over clients that carry many queries on each connection
// (DNS over TLS pipelined, DoH over HTTP/2, DoQ): one client per resolver, all of them waited
// for together.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "tamsevo/map/engine/lookup_runner.h"
#include "tamsevo/map/engine/map_settings.h"
#include "tamsevo/map/engine/subnet_lookup.h"
#include "tamsevo/query/transport/query_mux.h"

namespace tamsevo {

// Each lookup has a slot of its own, and each attempt of it goes to its resolver's client as one
// query among the others in flight; the client decides the connection. A query that ends with
// its connection's failure is one failed attempt, and the retry rule asks again (on a new
// connection). The records are the same as a blocking client's for the same replies.
class MuxRunner final : public LookupRunner {
 public:
  // One client per resolver of the settings, in their order.
  MuxRunner(std::vector<std::unique_ptr<QueryMux>> clients, MapSettings settings);
  ~MuxRunner() override;
  MuxRunner(const MuxRunner&) = delete;
  MuxRunner& operator=(const MuxRunner&) = delete;

  void start(const LookupTask& task) override;
  bool collect(SteadyTime until, std::vector<FinishedLookup>& finished) override;
  void stop() override { stopped_.store(true); }

 private:
  struct Slot {
    explicit Slot(const SubnetQuestion& question) : lookup(question) {}
    SubnetLookup lookup;
    uint64_t id = 0;
    size_t resolver = 0;
  };

  // Sends the slot's next attempt to its resolver's client.
  void ask(Slot& slot);
  // An attempt's outcome: the lookup's next attempt, or its record.
  void take(Slot& slot, Result<dns::Message> outcome);

  const MapSettings settings_;
  std::vector<std::unique_ptr<QueryMux>> clients_;
  std::vector<QueryMux*> waited_;  // the same, for the waiter
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;           // slots without a lookup
  std::vector<FinishedLookup> done_;  // lookups over since the last collect
  MuxWaiter waiter_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tamsevo
