// DNS over TLS (RFC 7858): a pool of open TLS connections per client.
#pragma once

#include <vector>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/net/socket.h"
#include "tamsevo/query/transport/tls/tls_connection.h"

namespace tamsevo {

// Sends each query with its own ID and a two-byte length prefix on a pooled TLS connection.
class TlsClient final : public ResolverClient {
 public:
  TlsClient(ResolverAddress address, ResolverOptions options);

  Result<dns::Message> exchange(const dns::Message& query) override;
  Status close() override;

 private:
  // Resolves, connects and runs the handshake with a new connection.
  Result<TlsConnection> connect();
  // Writes the framed query and reads the reply; the connection is left open either way.
  Result<dns::Message> roundTrip(TlsConnection& connection, std::span<const uint8_t> frame,
                                 uint16_t id, bool& replyStarted);
  // Logs a time-out and gives the error back.
  Error noted(Error error) const;

  ResolverAddress address_;
  ResolverOptions options_;
  std::vector<TlsConnection> idle_;  // open connections between exchanges, newest last
};

}  // namespace tamsevo
