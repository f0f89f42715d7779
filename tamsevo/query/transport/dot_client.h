// DNS over TLS (RFC 7858): a pool of open TLS connections per client.
#pragma once

#include <vector>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/tls/tls_connection.h"

namespace tamsevo {

// Sends each query with its own ID and a two-byte length prefix on a pooled TLS connection.
class DotClient final : public ResolverClient {
 public:
  DotClient(ResolverAddress address, ResolverOptions options);

  Result<dns::Message> exchange(const dns::Message& query) override;
  Status close() override;

 private:
  // Resolves, connects and runs the handshake with a new connection.
  Result<TlsConnection> connect();
  // Writes the framed query and reads the reply; the connection is left open either way.
  Result<dns::Message> roundTrip(TlsConnection& connection, std::span<const uint8_t> packed,
                                 uint16_t id, bool& replyBegan);
  // Writes the "response received" line when the error is a time-out; gives the error back.
  Error logIfTimeout(Error error) const;

  ResolverAddress address_;
  ResolverOptions options_;
  std::vector<TlsConnection> idle_;  // open connections between exchanges, newest last
};

}  // namespace tamsevo
