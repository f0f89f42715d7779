// An exchange that a loop drives: one thread waits on the sockets of many exchanges at once and
// tells each what happened to its socket, instead of a thread blocking per exchange.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/base/saturating.h"
#include "tamsevo/platform/socket.h"
#include "tamsevo/query/message/dns_message.h"

namespace tamsevo {

// Queries that exchanges have queued on a socket they share, to go out together in as few
// system calls as the system allows.
class QueuedSends {
 public:
  virtual ~QueuedSends() = default;
  // Sends what is queued; an exchange whose query could not go learns it as it would of a
  // failed send.
  virtual void flush() = 0;
};

// What a driven exchange waits for: its socket to turn readable, until the deadline. Exchanges
// may share a socket: each names it, and one of them is told when it turns readable. When the
// exchange's query is still queued, `queued` says where; the driver flushes it before it waits.
struct ExchangeWait {
  SocketHandle socket = kNoSocket;
  SteadyTime deadline{};
  QueuedSends* queued = nullptr;
};

// One exchange at a time with one resolver. begin() sends the query; while waitingFor() names a
// socket, the driver waits for it (with others) and calls readable() or expired(); once it names
// none, finish() gives the outcome. finish() alone also drives the exchange to its end on the
// calling thread, blocking: it waits on the exchange's own socket and runs whatever a loop cannot
// (a fall-back over TCP). After finish() the exchange may begin again.
class DrivenExchange {
 public:
  virtual ~DrivenExchange() = default;
  // Sends the query, which must stay alive and unchanged until finish() returns.
  virtual void begin(const dns::Message& query) = 0;
  // The socket and deadline the exchange waits for; nothing when it waits for none.
  virtual std::optional<ExchangeWait> waitingFor() const = 0;
  // Its socket turned readable (data, an error or a hang-up).
  virtual void readable() = 0;
  // Its deadline passed with nothing read.
  virtual void expired() = 0;
  // Whether the outcome is known: finish() then returns at once.
  virtual bool over() const = 0;
  // The reply carrying the query's ID, or the exchange's error; blocks for what is left.
  virtual Result<dns::Message> finish() = 0;
  // The same outcome, the reply swapped into `reply`: an exchange that keeps the room of its
  // replies reads its next one over the message `reply` held, so a driver that keeps one
  // message per exchange allocates nothing for replies alike. The others move the reply in.
  virtual Status finishInto(dns::Message& reply);
};

// Waits on the sockets of many driven exchanges at once; keeps its lists between calls, so a loop
// that calls it again and again allocates nothing once they have grown.
class ExchangeWaiter {
 public:
  // Flushes the queries queued to go out, tells each exchange whose deadline has passed, and
  // returns when there was one or none waits; else waits until one of their sockets turns
  // readable, the soonest of their deadlines or `until` passes. Of the exchanges that share a
  // readable socket, the first is told; `told(i)` then follows for each exchanges[i] on it, so
  // the caller takes one outcome at a time. Exchanges that wait for nothing are left alone. A
  // failed wait (the system's poll) is given back with the exchanges untouched.
  Status wait(std::span<DrivenExchange* const> exchanges, SteadyTime until,
              const std::function<void(size_t)>& told);

 private:
  std::vector<SocketHandle> sockets_;  // each once
  std::vector<uint8_t> told_;          // per socket: whether one of its exchanges was told
  // The exchanges that wait, by index, each with the index of its socket in sockets_.
  std::vector<std::pair<size_t, size_t>> waiting_;
  std::vector<uint8_t> readable_;
};

}  // namespace tamsevo
