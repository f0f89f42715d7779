// Many queries at once with one resolver, over connections that each carry many of them (DNS
// over TLS pipelined, HTTP/2 and QUIC streams), driven by one loop that waits on the sockets of
// many such clients instead of a thread blocking per query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/base/saturating.h"
#include "tamsevo/platform/socket_wait.h"
#include "tamsevo/query/message/dns_message.h"

namespace tamsevo {

// What is told of a query's end: the reply carrying the query's ID, or the error of the exchange
// worded as the transport's blocking client words it.
using QueryDone = std::function<void(Result<dns::Message>)>;

// A client for one resolver that carries many queries at once, used by one thread. A connection
// that fails ends each query in flight on it with the failure; a later query goes on a new one.
class QueryMux {
 public:
  virtual ~QueryMux() = default;
  // Asks the query (copied: the caller may change it at once). `done` is called once, from a
  // later pump(), never from submit itself, so it may submit again.
  virtual void submit(const dns::Message& query, QueryDone done) = 0;
  // Appends the sockets the client's connections wait on, and gives when pump() must run at the
  // latest even if none turns ready (a query's deadline, a connection's timer; now when some
  // outcome is waiting to be told).
  virtual SteadyTime interests(std::vector<SocketInterest>& sockets) = 0;
  // Moves every connection on: `ready` holds, for each socket the last interests() appended, in
  // that order, whether it turned ready. Then calls `done` of each query that is over.
  virtual void pump(std::span<const uint8_t> ready) = 0;
  // Queries submitted whose `done` has not been called yet.
  virtual size_t pending() const = 0;
  // Closes every connection; `done` is not called for what is still pending.
  virtual void close() = 0;
};

// Waits on the sockets of many clients at once and pumps them; keeps its lists between calls.
class MuxWaiter {
 public:
  // Waits until a socket of one of the clients turns ready, a client's own time comes or `until`
  // passes, then pumps every client. A failed wait (the system's poll) is given back after the
  // clients were pumped as if every socket had turned ready, so that they still move on.
  Status wait(std::span<QueryMux* const> clients, SteadyTime until);

 private:
  std::vector<SocketInterest> sockets_;
  std::vector<size_t> firsts_;  // each client's first socket in sockets_
  std::vector<uint8_t> ready_;
};

}  // namespace tamsevo
