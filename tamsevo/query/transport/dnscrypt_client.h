// DNSCrypt version 2: the resolver's certificate fetched and verified at the first exchange,
// queries sealed for its resolver key and sent over UDP, again over TCP when a reply is truncated.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/dnscrypt/dnscrypt_cipher.h"
#include "tamsevo/query/transport/net/socket.h"

namespace tamsevo {

class DnsCryptChannel;  // a connected UDP or TCP socket, in dnscrypt_client.cpp

// Keeps the chosen certificate's session (keys and client magic) between exchanges; opens new
// sockets for every exchange. A whole exchange, the certificate fetch included, ends within the
// time-out (2 seconds when it is 0); a negative time-out fails it at once.
class DnsCryptClient final : public ResolverClient {
 public:
  DnsCryptClient(ResolverAddress address, ResolverOptions options);

  Result<dns::Message> exchange(const dns::Message& query) override;
  // The client holds no connection; its keys go with it.
  Status close() override;

 private:
  // Fetches the certificates over the connected UDP socket (then over TCP when that fails or
  // is truncated), chooses one and makes the session's keys for it.
  Result<DnsCryptCipher> startSession(const std::vector<SocketAddress>& endpoints, SocketHandle udp,
                                      SteadyTime deadline);
  // One sealed query on a connected UDP or TCP socket, and its opened reply.
  Result<dns::Message> exchangeOver(DnsCryptChannel& channel, std::span<const uint8_t> packed,
                                    uint16_t id, SteadyTime deadline);

  ResolverAddress address_;
  ResolverOptions options_;
  std::optional<DnsCryptCipher> session_;  // from the first exchange that got a certificate
  size_t minQueryLength_ = kDnsCryptMinQueryLength;  // grows after each truncated reply
};

}  // namespace tamsevo
