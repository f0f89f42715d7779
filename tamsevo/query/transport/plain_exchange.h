// One plain DNS exchange (RFC 1035): the query over UDP, asked again over TCP when the reply is
// truncated or answers another question; or over TCP alone. Every rule by which a plain exchange
// accepts a reply lives here, for the blocking client and for loops that drive many exchanges:
// - over UDP a datagram that carries another message ID is skipped and waiting goes on (it may
//   answer an earlier query on a kept socket); over TCP another ID fails the exchange;
// - a network failure (a time-out included) sends the query once more on a new socket, with a
//   time limit of its own;
// - the reply must hold the query's single question (type, and name without regard to case).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/driven_exchange.h"
#include "tamsevo/query/transport/net/socket.h"

namespace tamsevo {

// The resolver that plain exchanges talk to. Exchanges that keep their sockets share the
// endpoints found for the first of them; the others look the resolver's name up every time.
struct PlainTarget {
  ResolverAddress address;
  ResolverOptions options;
  std::optional<Result<std::vector<SocketAddress>>> keptEndpoints;
};

class PlainExchange final : public DrivenExchange {
 public:
  // An exchange with the target's resolver; the target must outlive it. With keepSocket its UDP
  // socket stays open for the next begin(), unless a network failure ended it.
  PlainExchange(PlainTarget& target, bool keepSocket);

  void begin(const dns::Message& query) override;
  std::optional<ExchangeWait> waitingFor() const override;
  void readable() override;
  void expired() override;
  bool over() const override { return stage_ == Stage::Over; }
  Result<dns::Message> finish() override;

 private:
  enum class Stage {
    Idle,         // before begin, and after finish
    AwaitingUdp,  // the query went out on the UDP socket; its reply is awaited until deadline_
    OverTcp,      // the exchange goes on over TCP, which finish() runs
    Over,         // outcome_ holds the outcome
  };

  // The endpoints to dial, or why there are none.
  Result<const std::vector<SocketAddress>*> endpoints();
  // Dials a UDP socket when there is none and sends the query on it, starting a time limit.
  void sendUdp();
  // Sending or receiving failed: once more on a new socket, else the exchange fails.
  void udpFailed(const Error& error);
  // A datagram with the query's ID: the reply, the fall-back over TCP, or a failure.
  void takeDatagram(std::span<const uint8_t> datagram);
  // The exchange over TCP, from dialing to the question's check.
  Result<dns::Message> exchangeOverTcp();
  void leaveUdp();
  void end(Result<dns::Message> outcome);
  Error exchanging(const char* proto, const Error& error) const;
  // Writes the client's time-out notice for the error, when it is one.
  Error noted(Error error, const char* proto) const;

  PlainTarget& target_;
  const bool keepSocket_;
  Stage stage_ = Stage::Idle;
  const dns::Message* query_ = nullptr;
  std::optional<Result<std::vector<SocketAddress>>> ownEndpoints_;
  const std::vector<SocketAddress>* endpoints_ = nullptr;
  std::optional<Result<std::vector<uint8_t>>> packed_;
  UniqueSocket socket_;
  SteadyTime deadline_{};
  bool sentAgain_ = false;  // the query went out on a second socket after a network failure
  // Only the octets received are read: the buffer is never cleared, and grows only when a query
  // asks for larger replies than the one before.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t bufferSize_ = 0;
  size_t receiveSize_ = 0;  // the query's: a larger datagram is cut, and fails to unpack
  std::optional<Result<dns::Message>> outcome_;
};

// Checks that a reply answers the query's single question: its type, and its name compared as a
// name (the same label octets, ASCII letters without regard to case).
Status checkQuestion(const dns::Message& query, const dns::Message& reply);

}  // namespace tamsevo
