/*
 * One round of the loop: it asks each client for its sockets and its wake time, waits once for all
 * of them, then hands every client its own slice of the readiness flags.
 */
#include "tamsevo/query/transport/query_mux.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tamsevo {

Status MuxWaiter::wait(std::span<QueryMux* const> clients, SteadyTime until) {
  sockets_.clear();
  firsts_.clear();
  SteadyTime wakeAt = until;
  for (QueryMux* client : clients) {
    firsts_.push_back(sockets_.size());
    wakeAt = std::min(wakeAt, client->interests(sockets_));
  }
  // The end mark closes the last slice: clients with 2, 0 and 3 sockets give 0, 2, 2, 5.
  firsts_.push_back(sockets_.size());
  ready_.assign(sockets_.size(), 0);
  Status waited;
  if (!sockets_.empty()) {
    auto found = waitAnyReady(sockets_, ready_, wakeAt);
    if (!found.ok()) {
      waited = found.error();
      ready_.assign(sockets_.size(), 1);
    }
  } else if (wakeAt != SteadyTime::max()) {
    // Nothing to wait on but time: a client's timer, or the caller's.
    std::this_thread::sleep_until(wakeAt);
  }
  const std::span<const uint8_t> ready(ready_);
  for (size_t i = 0; i < clients.size(); ++i) {
    clients[i]->pump(ready.subspan(firsts_[i], firsts_[i + 1] - firsts_[i]));
  }
  return waited;
}

}  // namespace tamsevo
