#include "tamsevo/map/engine/loop_runner.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace tamsevo {
namespace {

// How long collect waits at most before it looks at the stop flag again.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

}  // namespace

LoopRunner::LoopRunner(std::vector<std::unique_ptr<ResolverClient>> clients, MapSettings settings)
    : settings_(std::move(settings)), clients_(std::move(clients)) {
  const auto count = static_cast<size_t>(std::max<int64_t>(1, settings_.parallel));
  slots_.reserve(count);
  spare_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    slots_.emplace_back(settings_.question);
    slots_.back().exchanges.resize(clients_.size());
  }
  for (size_t i = count; i-- > 0;) free_.push_back(i);
}

LoopRunner::~LoopRunner() {
  // The exchanges belong to the clients: they go first.
  slots_.clear();
  for (auto& client : clients_) (void)client->close();
}

void LoopRunner::start(const LookupTask& task) {
  if (free_.empty()) return;  // the caller keeps to `parallel`
  Slot& slot = slots_[free_.back()];
  free_.pop_back();
  slot.id = task.id;
  slot.busy = true;
  std::unique_ptr<DrivenExchange>& exchange = slot.exchanges[task.resolver];
  if (!exchange) exchange = clients_[task.resolver]->drivenExchange(true);
  slot.exchange = exchange.get();
  slot.lookup.begin(settings_.domains[task.domain], settings_.resolvers[task.resolver].shown,
                    task.subnet);
  slot.exchange->begin(slot.lookup.startAttempt());
}

void LoopRunner::take(Slot& slot, std::vector<FinishedLookup>& finished) {
  if (!slot.lookup.attemptOver(*slot.exchange)) {
    slot.exchange->begin(slot.lookup.startAttempt());
    return;
  }
  finished.push_back({slot.id, std::move(slot.lookup.record()), slot.lookup.lastCause()});
  if (!spare_.empty()) {
    slot.lookup.record() = std::move(spare_.back());
    spare_.pop_back();
  }
  slot.busy = false;
  free_.push_back(static_cast<size_t>(&slot - slots_.data()));
}

void LoopRunner::settle(Slot& slot, std::vector<FinishedLookup>& finished) {
  // Each round ends one attempt, and the attempts are few.
  while (slot.busy && !slot.exchange->waitingFor()) take(slot, finished);
}

void LoopRunner::giveBack(MapRecord&& written) {
  if (spare_.size() < slots_.size()) spare_.push_back(std::move(written));
}

bool LoopRunner::collect(SteadyTime until, std::vector<FinishedLookup>& finished) {
  for (;;) {
    if (stopped_.load()) return false;
    waiting_.clear();
    waitingSlots_.clear();
    for (Slot& slot : slots_) {
      if (slot.busy) settle(slot, finished);
      if (!slot.busy) continue;
      waiting_.push_back(slot.exchange);
      waitingSlots_.push_back(&slot);
    }
    if (!finished.empty()) return true;
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    const SteadyTime wakeAt = std::min(until, now + kStopCheck);
    if (waiting_.empty()) {
      std::this_thread::sleep_until(wakeAt);
      continue;
    }
    // Each slot's outcome is taken as soon as its exchange moves on, one reply at a time.
    auto told = [this, &finished](size_t i) { settle(*waitingSlots_[i], finished); };
    if (!waiter_.wait(waiting_, wakeAt, told).ok()) {
      // Without a wait on many sockets, each exchange waits on its own in turn.
      for (Slot& slot : slots_) {
        if (slot.busy) take(slot, finished);
      }
    }
  }
}

}  // namespace tamsevo
