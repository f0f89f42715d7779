#include "tamsevo/query/transport/driven_exchange.h"

#include <algorithm>
#include <chrono>

namespace tamsevo {

Status ExchangeWaiter::wait(std::span<DrivenExchange* const> exchanges, SteadyTime until) {
  const SteadyTime now = std::chrono::steady_clock::now();
  sockets_.clear();
  waiting_.clear();
  SteadyTime wakeAt = until;
  bool expired = false;
  for (DrivenExchange* exchange : exchanges) {
    auto wait = exchange->waitingFor();
    if (!wait) continue;
    if (wait->deadline <= now) {
      exchange->expired();
      expired = true;
      continue;
    }
    wakeAt = std::min(wakeAt, wait->deadline);
    sockets_.push_back(wait->socket);
    waiting_.push_back(exchange);
  }
  // An exchange that was told of its deadline may have moved on: the caller looks first.
  if (expired || sockets_.empty()) return {};
  readable_.assign(sockets_.size(), 0);
  auto ready = waitAnyReadable(sockets_, readable_, wakeAt);
  if (!ready.ok()) return ready.error();
  for (size_t i = 0; i < waiting_.size(); ++i) {
    if (readable_[i]) waiting_[i]->readable();
  }
  return {};
}

}  // namespace tamsevo
