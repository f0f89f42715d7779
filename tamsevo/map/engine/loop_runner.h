// Many lookups at once from one thread, for a client whose exchanges a loop can drive: one
// exchange per lookup slot, each keeping its socket for the slot's next lookups, all of them
// waited for together.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "tamsevo/map/engine/lookup_runner.h"
#include "tamsevo/map/engine/map_settings.h"
#include "tamsevo/map/engine/subnet_lookup.h"
#include "tamsevo/query/transport/client.h"

namespace tamsevo {

// What the exchange gives is the transport's to decide; what runs on this thread that a loop
// cannot wait for (a fall-back over TCP) blocks it for that long.
class LoopRunner final : public LookupRunner {
 public:
  // `client` gives driven exchanges (drivenExchange).
  LoopRunner(std::unique_ptr<ResolverClient> client, MapSettings settings);
  ~LoopRunner() override;

  void start(size_t index, const Subnet& subnet) override;
  bool collect(SteadyTime until, std::vector<FinishedLookup>& finished) override;
  void stop() override { stopped_.store(true); }

 private:
  struct Slot {
    explicit Slot(const SubnetQuestion& question) : lookup(question) {}
    std::unique_ptr<DrivenExchange> exchange;
    SubnetLookup lookup;
    bool busy = false;  // a lookup is under way
    size_t index = 0;
  };

  // Takes the outcomes of the slot's exchange while it waits for nothing: the lookup's record,
  // or its next attempt.
  void settle(Slot& slot, std::vector<FinishedLookup>& finished);
  void take(Slot& slot, Result<dns::Message> outcome, std::vector<FinishedLookup>& finished);

  const MapSettings settings_;
  std::unique_ptr<ResolverClient> client_;
  std::vector<Slot> slots_;
  std::vector<size_t> free_;  // slots without a lookup
  ExchangeWaiter waiter_;
  // Kept between calls of collect: the exchanges that wait, and their slots.
  std::vector<DrivenExchange*> waiting_;
  std::vector<Slot*> waitingSlots_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tamsevo
