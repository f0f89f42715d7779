// Plain DNS over UDP (with TCP for truncated replies) or over TCP alone.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/net/socket.h"

namespace tamsevo {

// What one socket's exchange gave: a reply, or an error and whether it was the network's.
struct PlainOutcome {
  std::optional<dns::Message> reply;
  std::optional<Error> error;
  bool networkError = false;
};

// The first socket of a UDP exchange once its query has gone out: a caller that awaits many
// replies at once holds it until its reply or its deadline comes, then hands it back to the
// client's finishUdp, which ends the exchange as exchange() would have.
class PendingUdpExchange {
 public:
  SocketHandle socket() const { return socket_.get(); }
  SteadyTime deadline() const { return deadline_; }
  // Reads what has arrived, without waiting; true once the socket's outcome is known.
  bool receive();
  bool known() const { return outcome_.has_value(); }
  // Whether the outcome is a reply that ends the exchange with no further wait: neither
  // truncated nor answering another question.
  bool answered(const dns::Message& query) const;

 private:
  friend class PlainClient;

  UniqueSocket socket_;
  SteadyTime deadline_{};
  uint16_t id_ = 0;
  // Only the octets received are read: the buffer needs no clearing.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t bufferSize_ = 0;
  std::vector<SocketAddress> addresses_;
  std::vector<uint8_t> packed_;
  std::optional<PlainOutcome> outcome_;
};

// Opens a new socket for every exchange; keeps nothing between exchanges.
class PlainClient final : public ResolverClient {
 public:
  PlainClient(ResolverAddress address, ResolverOptions options);

  Result<dns::Message> exchange(const dns::Message& query) override;
  Status close() override { return {}; }

  // Starts an exchange over UDP with a resolver at an IP address: dials the first socket and
  // sends the query. Nothing when the exchange is of another kind or fails before its query
  // went out; exchange() then does it whole, with nothing sent or logged twice.
  std::optional<PendingUdpExchange> startUdp(const dns::Message& query);
  // Ends an exchange that startUdp began exactly as exchange() goes on after its first socket;
  // when the pending socket's outcome is not known yet, awaits it until the socket's deadline.
  Result<dns::Message> finishUdp(const dns::Message& query, PendingUdpExchange pending);

 private:
  using Outcome = PlainOutcome;

  // One exchange over one transport: dial, send the packed query, await the reply, with one
  // new socket after a network failure. Writes the time-out notice of this transport.
  // With `first`, the first socket's outcome is that one, its socket already used.
  Result<dns::Message> exchangeOver(SocketKind kind, const std::vector<SocketAddress>& addresses,
                                    const dns::Message& query,
                                    const Result<std::vector<uint8_t>>& packed,
                                    std::optional<Outcome> first = std::nullopt);
  // After the UDP exchange: a truncated reply, or one that answers another question, is asked
  // again over TCP.
  Result<dns::Message> afterUdp(const dns::Message& query,
                                const std::vector<SocketAddress>& addresses,
                                const Result<std::vector<uint8_t>>& packed,
                                Result<dns::Message> reply);
  // Sends the packed query on the socket (over TCP behind its length prefix) and reads the
  // reply before the exchange's deadline.
  Outcome sendAndReceive(UniqueSocket socket, SocketKind kind, std::span<const uint8_t> packed,
                         const dns::Message& query);
  Outcome receiveUdp(SocketHandle socket, uint16_t id, size_t bufferSize, SteadyTime deadline);

  ResolverAddress address_;
  ResolverOptions options_;
};

// Unpacks a reply; with an ID given, a reply carrying another one is refused.
PlainOutcome unpackedReply(std::span<const uint8_t> wire, std::optional<uint16_t> id);

// Checks that a reply answers the query's single question: its type, and its name compared as a
// name (the same label octets, ASCII letters without regard to case).
Status checkQuestion(const dns::Message& query, const dns::Message& reply);

}  // namespace tamsevo
