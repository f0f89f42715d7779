#include "tamsevo/query/transport/driven_exchange.h"

#include <algorithm>
#include <chrono>

namespace tamsevo {

Status ExchangeWaiter::wait(std::span<DrivenExchange* const> exchanges, SteadyTime until,
                           const std::function<void(size_t)>& told) {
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
    sockets_.push_back(wait->socket);
    waiting_.push_back(i);
  }
  // An exchange that was told of its deadline may have moved on: the caller looks first.
  if (expired || sockets_.empty()) return {};
  readable_.assign(sockets_.size(), 0);
  auto ready = waitAnyReadable(sockets_, readable_, wakeAt);
  if (!ready.ok()) return ready.error();
  for (size_t k = 0; k < waiting_.size(); ++k) {
    if (!readable_[k]) continue;
    exchanges[waiting_[k]]->readable();
    told(waiting_[k]);
  }
  return {};
}

}  // namespace tamsevo
