// Plain DNS over UDP (with TCP for truncated replies) or over TCP alone.
#pragma once

#include <optional>
#include <span>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/net/socket.h"

namespace tamsevo {

// Opens a new socket for every exchange; keeps nothing between exchanges.
class PlainClient final : public ResolverClient {
 public:
  PlainClient(ResolverAddress address, ResolverOptions options);

  Result<dns::Message> exchange(const dns::Message& query) override;
  Status close() override { return {}; }

 private:
  // What one transport's exchange gave: a reply, or an error and whether it was the network's.
  struct Outcome {
    std::optional<dns::Message> reply;
    std::optional<Error> error;
    bool networkError = false;
  };

  // One exchange over one transport: dial, send the packed query, await the reply, with one
  // new socket after a network failure. Writes the time-out notice of this transport.
  Result<dns::Message> exchangeOver(SocketKind kind, const std::vector<SocketAddress>& addresses,
                                    const dns::Message& query,
                                    const Result<std::vector<uint8_t>>& packed);
  // Sends the packed query on the socket (over TCP behind its length prefix) and reads the
  // reply before the exchange's deadline.
  Outcome sendAndReceive(UniqueSocket socket, SocketKind kind, std::span<const uint8_t> packed,
                         const dns::Message& query);
  Outcome receiveUdp(SocketHandle socket, uint16_t id, size_t bufferSize, SteadyTime deadline);
  // Unpacks a reply; with an ID given, a reply carrying another one is refused.
  static Outcome unpacked(std::span<const uint8_t> wire, std::optional<uint16_t> id);

  ResolverAddress address_;
  ResolverOptions options_;
};

// Checks that a reply answers the query's single question: its type, and its name compared as a
// name (the same label octets, ASCII letters without regard to case).
Status checkQuestion(const dns::Message& query, const dns::Message& reply);

}  // namespace tamsevo
