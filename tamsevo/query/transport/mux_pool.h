// The connections of a multiplexed client: queries spread over up to a given number of
// connections of one kind, each carrying as many as it has room for, and made as they are needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tamsevo/query/transport/query_mux.h"

namespace tamsevo {

// How a query that a connection carried ended.
struct MuxOutcome {
  uint64_t token = 0;
  Result<dns::Message> result;
  // The connection had waited idle and the peer closed it before any reply to this query came
  // (kept_connection.h), or it ended before the query was sent at all: the query may go once
  // more, on a new connection, as the same attempt.
  bool staleConnection = false;
};

// One connection of a pool, driven from the pool's loop and never blocking it: connecting, its
// handshake, its queries and replies.
class MuxConnection {
 public:
  virtual ~MuxConnection() = default;
  // Whether it takes more queries, now or once it has room: not after a failure, a time-out or
  // the peer's notice that it takes no more.
  virtual bool accepting() const = 0;
  // How many more queries it takes now (0 when full, or no longer accepting).
  virtual size_t room() const = 0;
  // The queries it carries: sent, or waiting to be.
  virtual size_t carried() const = 0;
  // Whether its protocol carries one query at a time (HTTP/1.1).
  virtual bool oneAtATime() const { return false; }
  // Takes a query when it has room; the query is read here and not kept.
  virtual void send(uint64_t token, const dns::Message& query) = 0;
  // Appends the sockets it waits on and lowers `soonest` to the time it must be pumped at the
  // latest.
  virtual void interests(std::vector<SocketInterest>& sockets, SteadyTime& soonest) = 0;
  // Moves on, `ready` holding whether each socket it appended last turned ready (empty when it
  // appended none since), and appends the outcomes of the queries that are over.
  virtual void pump(std::span<const uint8_t> ready, std::vector<MuxOutcome>& over) = 0;
  // Whether it carries nothing and takes nothing more: the pool closes it and lets it go.
  virtual bool finished() const = 0;
  virtual void close() = 0;
};

// Makes a connection of the pool's resolver; it connects as it is pumped.
using MuxConnector = std::function<std::unique_ptr<MuxConnection>()>;

// A QueryMux over connections that `connect` makes. Up to `connections` of them take queries at
// once; without that number, one, or `parallel` while the connections carry one query at a time.
// A query goes to the connection with the least in flight that has room; a new connection opens
// when none has room, or each one that does already carries some, and fewer than that many take
// queries. A query no connection has room for waits its turn.
class MuxPool final : public QueryMux {
 public:
  MuxPool(MuxConnector connect, std::optional<int64_t> connections, int64_t parallel);
  ~MuxPool() override;

  void submit(const dns::Message& query, QueryDone done) override;
  SteadyTime interests(std::vector<SocketInterest>& sockets) override;
  void pump(std::span<const uint8_t> ready) override;
  size_t pending() const override { return pending_; }
  void close() override;

 private:
  // A query told of nothing yet, in a slot kept for the next one once it is over: its message's
  // room is reused, and no slot is made per query.
  struct Entry {
    uint64_t token = 0;  // the slot's index in its low 32 bits; 0 while the slot is free
    dns::Message query;
    QueryDone done;
    bool askedAgain = false;  // it went once more after a stale connection
  };

  // The query of the token, or null when it is over.
  Entry* find(uint64_t token);
  // The most connections that may take queries at once.
  size_t mostConnections() const;
  // Hands waiting queries to connections, opening new ones as the limits allow.
  void assign();

  MuxConnector connect_;
  std::optional<int64_t> connections_;
  int64_t parallel_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> freeSlots_;
  size_t pending_ = 0;
  std::deque<uint64_t> waiting_;  // tokens not given to a connection yet, in order
  std::vector<std::unique_ptr<MuxConnection>> open_;
  std::vector<size_t> socketCounts_;  // how many sockets each connection appended last
  std::vector<MuxOutcome> over_;
  std::vector<MuxOutcome> telling_;  // the outcomes being told
  bool oneAtATime_ = false;  // the last connection that said so carries one query at a time
  uint64_t nextRound_ = 1;  // a token's high 32 bits: a slot's token is never given twice
};

}  // namespace tamsevo
