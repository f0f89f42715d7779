#include "tamsevo/map/engine/mux_runner.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace tamsevo {
namespace {

// How long collect waits at most before it looks at the stop flag again.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

}  // namespace

MuxRunner::MuxRunner(std::vector<std::unique_ptr<QueryMux>> clients, MapSettings settings)
    : settings_(std::move(settings)), clients_(std::move(clients)) {
  for (auto& client : clients_) waited_.push_back(client.get());
  const auto count = static_cast<size_t>(std::max<int64_t>(1, settings_.parallel));
  for (size_t i = 0; i < count; ++i) {
    slots_.push_back(std::make_unique<Slot>(settings_.question));
    free_.push_back(slots_.back().get());
  }
}

MuxRunner::~MuxRunner() {
  // What is still in flight is never told: the slots may go after the clients.
  for (auto& client : clients_) client->close();
}

void MuxRunner::start(const LookupTask& task) {
  if (free_.empty()) return;  // the caller keeps to `parallel`
  Slot& slot = *free_.back();
  free_.pop_back();
  slot.id = task.id;
  slot.resolver = task.resolver;
  slot.lookup.begin(settings_.domains[task.domain], settings_.resolvers[task.resolver].shown,
                    task.subnet);
  ask(slot);
}

void MuxRunner::ask(Slot& slot) {
  Slot* asking = &slot;
  clients_[slot.resolver]->submit(
      slot.lookup.startAttempt(),
      [this, asking](Result<dns::Message> outcome) { take(*asking, std::move(outcome)); });
}

void MuxRunner::take(Slot& slot, Result<dns::Message> outcome) {
  if (!slot.lookup.attemptOver(outcome)) {
    ask(slot);
    return;
  }
  done_.push_back({slot.id, std::move(slot.lookup.record()), slot.lookup.lastCause()});
  free_.push_back(&slot);
}

bool MuxRunner::collect(SteadyTime until, std::vector<FinishedLookup>& finished) {
  for (;;) {
    if (stopped_.load()) return false;
    if (!done_.empty()) {
      for (FinishedLookup& lookup : done_) finished.push_back(std::move(lookup));
      done_.clear();
      return true;
    }
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    if (!waiter_.wait(waited_, std::min(until, now + kStopCheck)).ok()) {
      // The system's wait failed; every client was still moved on. Not a busy loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace tamsevo
