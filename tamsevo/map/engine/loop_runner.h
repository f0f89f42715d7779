// Many lookups at once from one thread, for a client whose exchanges a loop can drive: one
// exchange per lookup slot and resolver, those of a resolver sharing one socket that stays open
// for the run, all of them waited for together.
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
  // One client per resolver of the settings, each giving driven exchanges (drivenExchange).
  LoopRunner(std::vector<std::unique_ptr<ResolverClient>> clients, MapSettings settings);
  ~LoopRunner() override;

  void start(const LookupTask& task) override;
  bool collect(SteadyTime until, std::vector<FinishedLookup>& finished) override;
  void stop() override { stopped_.store(true); }
  void giveBack(MapRecord&& written) override;

 private:
  struct Slot {
    explicit Slot(const SubnetQuestion& question) : lookup(question) {}
    // One per resolver, made at the slot's first lookup of it.
    std::vector<std::unique_ptr<DrivenExchange>> exchanges;
    DrivenExchange* exchange = nullptr;  // the lookup's
    SubnetLookup lookup;
    bool busy = false;  // a lookup is under way
    uint64_t id = 0;
  };

  // Takes the outcomes of the slot's exchange while it waits for nothing: the lookup's record,
  // or its next attempt.
  void settle(Slot& slot, std::vector<FinishedLookup>& finished);
  void take(Slot& slot, std::vector<FinishedLookup>& finished);

  const MapSettings settings_;
  std::vector<std::unique_ptr<ResolverClient>> clients_;
  std::vector<Slot> slots_;
  std::vector<size_t> free_;  // slots without a lookup
  // Records written out, given back for the room of their texts: a slot whose record went to
  // the run takes one. No more are kept than there are slots.
  std::vector<MapRecord> spare_;
  ExchangeWaiter waiter_;
  // Kept between calls of collect: the exchanges that wait, and their slots.
  std::vector<DrivenExchange*> waiting_;
  std::vector<Slot*> waitingSlots_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tamsevo
