/*
 * Spreads queries over connections and tells each outcome at most once, using a token to tie a
 * connection's report to the query's slot. submit queues a token and assign hands it to a
 * connection. The loop then calls interests, waits, and calls pump with the readiness of those
 * same sockets in the same order. pump gathers outcomes, drops finished connections, runs the
 * callbacks and assigns again, since room may have come free.
 */
#include "tamsevo/query/transport/mux_pool.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tamsevo {

MuxPool::MuxPool(MuxConnector connect, std::optional<int64_t> connections, int64_t parallel)
    : connect_(std::move(connect)), connections_(connections), parallel_(parallel) {}

MuxPool::~MuxPool() {
  close();
}

size_t MuxPool::mostConnections() const {
  // Never more connections than queries in flight: each would carry none.
  const int64_t most = connections_  ? std::min(*connections_, parallel_)
                       : oneAtATime_ ? parallel_
                                     : 1;
  return static_cast<size_t>(std::max<int64_t>(1, most));
}

MuxPool::Entry* MuxPool::find(uint64_t token) {
  const auto slot = static_cast<size_t>(token & 0xFFFFFFFF);
  // A reused slot has a new token, so a late outcome for its former query finds nothing. The
  // pointer given back holds only until entries_ grows.
  if (slot >= entries_.size() || entries_[slot].token != token) return nullptr;
  return &entries_[slot];
}

void MuxPool::submit(const dns::Message& query, QueryDone done) {
  uint32_t slot = 0;
  if (freeSlots_.empty()) {
    slot = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  } else {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  }
  Entry& entry = entries_[slot];
  // Slot 0 in round 3 gives 0x300000000. Rounds start at 1, so no token equals the 0 that marks a
  // free slot.
  entry.token = nextRound_++ << 32 | slot;
  entry.query = query;
  entry.done = std::move(done);
  entry.askedAgain = false;
  ++pending_;
  waiting_.push_back(entry.token);
  assign();
}

void MuxPool::assign() {
  while (!waiting_.empty()) {
    MuxConnection* best = nullptr;
    size_t accepting = 0;
    for (const auto& connection : open_) {
      if (!connection->accepting()) continue;
      // Full connections count too: they use up the limit even though they cannot take this query.
      ++accepting;
      if (connection->oneAtATime()) oneAtATime_ = true;
      if (connection->room() == 0) continue;
      if (best == nullptr || connection->carried() < best->carried()) best = connection.get();
    }
    // With a limit of 2 and one connection carrying 3 queries, a second is opened; once both
    // accept, the one carrying fewer gets the next query.
    if ((best == nullptr || best->carried() > 0) && accepting < mostConnections()) {
      open_.push_back(connect_());
      socketCounts_.push_back(0);
      best = open_.back().get();
    }
    if (best == nullptr || best->room() == 0) return;
    const uint64_t token = waiting_.front();
    waiting_.pop_front();
    best->send(token, find(token)->query);
  }
}

SteadyTime MuxPool::interests(std::vector<SocketInterest>& sockets) {
  SteadyTime soonest = SteadyTime::max();
  for (size_t i = 0; i < open_.size(); ++i) {
    const size_t before = sockets.size();
    open_[i]->interests(sockets, soonest);
    socketCounts_[i] = sockets.size() - before;
  }
  return soonest;
}

void MuxPool::pump(std::span<const uint8_t> ready) {
  size_t at = 0;
  for (size_t i = 0; i < open_.size(); ++i) {
    const size_t count = std::min(socketCounts_[i], ready.size() - std::min(at, ready.size()));
    open_[i]->pump(ready.subspan(std::min(at, ready.size()), count), over_);
    at += socketCounts_[i];
    socketCounts_[i] = 0;
  }
  // Runs from the back, so that an erase leaves the indexes still to visit unchanged.
  for (size_t i = open_.size(); i-- > 0;) {
    if (!open_[i]->finished()) continue;
    open_[i]->close();
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
    socketCounts_.erase(socketCounts_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // What is told may submit again: the outcomes are taken out first (into a list kept between
  // rounds, as over_ is).
  telling_.swap(over_);
  for (MuxOutcome& outcome : telling_) {
    Entry* found = find(outcome.token);
    if (found == nullptr) continue;
    if (outcome.staleConnection && !found->askedAgain) {
      found->askedAgain = true;
      // Goes ahead of the queries still waiting; a second stale outcome is told as the result.
      waiting_.push_front(outcome.token);
      continue;
    }
    // Let go before it is told: what is told may submit again, into this slot.
    QueryDone done = std::move(found->done);
    found->done = nullptr;
    found->token = 0;
    freeSlots_.push_back(static_cast<uint32_t>(found - entries_.data()));
    --pending_;
    done(std::move(outcome.result));
  }
  telling_.clear();
  assign();
}

// Callbacks of queries not over yet are dropped uncalled. nextRound_ is kept, so tokens from
// before the close match no later query.
void MuxPool::close() {
  for (auto& connection : open_) connection->close();
  open_.clear();
  socketCounts_.clear();
  waiting_.clear();
  entries_.clear();
  freeSlots_.clear();
  pending_ = 0;
}

}  // namespace tamsevo
