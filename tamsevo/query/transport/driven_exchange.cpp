#include "tamsevo/query/transport/driven_exchange.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tamsevo {

Status DrivenExchange::finishInto(dns::Message& reply) {
  Result<dns::Message> outcome = finish();
  if (!outcome.ok()) return outcome.error();
  reply = std::move(*outcome);
  return {};
}

Status ExchangeWaiter::wait(std::span<DrivenExchange* const> exchanges, SteadyTime until,
                           const std::function<void(size_t)>& told) {
  // Queued queries go out first, all of a socket's in one go; a flush ends the queue, so each
  // later exchange of the socket finds it empty.
  for (DrivenExchange* exchange : exchanges) {
    auto wait = exchange->waitingFor();
    if (wait && wait->queued != nullptr) wait->queued->flush();
  }
  const SteadyTime now = std::chrono::steady_clock::now();
  sockets_.clear();
  waiting_.clear();
  SteadyTime wakeAt = until;
  bool expired = false;
  for (size_t i = 0; i < exchanges.size(); ++i) {
    auto wait = exchanges[i]->waitingFor();
    if (!wait) continue;
    if (wait->deadline <= now) {
      exchanges[i]->expired();
      told(i);
      expired = true;
      continue;
    }
    wakeAt = std::min(wakeAt, wait->deadline);
    // Exchanges that share a socket mostly come one after another.
    size_t slot = sockets_.size();
    if (slot > 0 && sockets_.back() == wait->socket) {
      slot -= 1;
    } else {
      slot = static_cast<size_t>(std::find(sockets_.begin(), sockets_.end(), wait->socket) -
                                 sockets_.begin());
      if (slot == sockets_.size()) sockets_.push_back(wait->socket);
    }
    waiting_.emplace_back(i, slot);
  }
  // An exchange that was told of its deadline may have moved on: the caller looks first.
  if (expired || sockets_.empty()) return {};
  readable_.assign(sockets_.size(), 0);
  auto ready = waitAnyReadable(sockets_, readable_, wakeAt);
  if (!ready.ok()) return ready.error();
  told_.assign(sockets_.size(), 0);
  for (const auto& [i, slot] : waiting_) {
    if (!readable_[slot] || told_[slot]) continue;
    told_[slot] = 1;
    exchanges[i]->readable();
  }
  for (const auto& [i, slot] : waiting_) {
    if (readable_[slot]) told(i);
  }
  return {};
}

}  // namespace tamsevo
