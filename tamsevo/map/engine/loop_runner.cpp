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

LoopRunner::LoopRunner(std::unique_ptr<ResolverClient> client, MapSettings settings)
    : settings_(std::move(settings)),
      client_(std::move(client)),
      slots_(static_cast<size_t>(std::max<int64_t>(1, settings_.parallel))) {
  for (size_t i = slots_.size(); i-- > 0;) {
    slots_[i].exchange = client_->drivenExchange(true);
    free_.push_back(i);
  }
}

LoopRunner::~LoopRunner() {
  // The exchanges belong to the client: they go first.
  slots_.clear();
  (void)client_->close();
}

void LoopRunner::start(size_t index, const Subnet& subnet) {
  if (free_.empty()) return;  // the caller keeps to `parallel`
  Slot& slot = slots_[free_.back()];
  free_.pop_back();
  slot.index = index;
  slot.lookup.emplace(settings_.question, subnet);
  slot.exchange->begin(slot.lookup->startAttempt());
}

void LoopRunner::take(Slot& slot, Result<dns::Message> outcome,
                      std::vector<FinishedLookup>& finished) {
  if (outcome.ok()) {
    slot.lookup->answered(*outcome);
  } else {
    slot.lookup->failed(outcome.error());
    if (slot.lookup->anotherAttempt()) {
      slot.exchange->begin(slot.lookup->startAttempt());
      return;
    }
  }
  finished.push_back({slot.index, std::move(slot.lookup->record())});
  slot.lookup.reset();
  free_.push_back(static_cast<size_t>(&slot - slots_.data()));
}

void LoopRunner::settle(Slot& slot, std::vector<FinishedLookup>& finished) {
  // Each round ends one attempt, and the attempts are few.
  while (slot.lookup && !slot.exchange->waitingFor()) take(slot, slot.exchange->finish(), finished);
}

bool LoopRunner::collect(SteadyTime until, std::vector<FinishedLookup>& finished) {
  for (;;) {
    if (stopped_.load()) return false;
    waiting_.clear();
    for (Slot& slot : slots_) {
      if (slot.lookup) settle(slot, finished);
      if (slot.lookup) waiting_.push_back(slot.exchange.get());
    }
    if (!finished.empty()) return true;
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    const SteadyTime wakeAt = std::min(until, now + kStopCheck);
    if (waiting_.empty()) {
      std::this_thread::sleep_until(wakeAt);
      continue;
    }
    if (!waiter_.wait(waiting_, wakeAt).ok()) {
      // Without a wait on many sockets, each exchange waits on its own in turn.
      for (Slot& slot : slots_) {
        if (slot.lookup) take(slot, slot.exchange->finish(), finished);
      }
    }
  }
}

}  // namespace tamsevo
