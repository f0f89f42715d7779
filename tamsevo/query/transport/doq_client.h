// DNS over QUIC (RFC 9250): one QUIC connection per client, a new stream per query.
#pragma once

#include <memory>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/doq_rules.h"
#include "tamsevo/query/transport/quic/quic_connection.h"

namespace tamsevo {

// Sends each query with ID 0 on its own stream of the client's QUIC connection, which is made
// at the first exchange, kept, and closed after a failed exchange so the next starts afresh.
class DoqClient final : public ResolverClient, private QuicStreams {
 public:
  DoqClient(ResolverAddress address, ResolverOptions options);
  ~DoqClient() override;

  Result<dns::Message> exchange(const dns::Message& query) override;
  // Closes the connection with DOQ_NO_ERROR.
  Status close() override;

 private:
  // Sends the packed query on a new stream and waits for the whole reply stream; handshaking
  // tells whether a failure came before a stream could be opened.
  Result<dns::Message> roundTrip(std::span<const uint8_t> packed, SteadyTime deadline,
                                 bool& handshaking);
  // Closes a connection after a failed exchange; a failure to do so is logged.
  void dropConnection(uint64_t code);

  Result<size_t> received(int64_t stream, std::span<const uint8_t> data, bool fin) override;
  Status reset(int64_t stream, uint64_t code) override;
  Result<QuicOutgoing> outgoing() override;
  Status accepted(int64_t stream, size_t octets) override;
  void blocked(int64_t stream) override;
  Status unblocked(int64_t stream) override;
  void earlyDataRejected() override;

  ResolverAddress address_;
  ResolverOptions options_;
  std::shared_ptr<QuicResumption> resumption_;
  std::unique_ptr<QuicConnection> connection_;
  DoqStream stream_;
};

}  // namespace tamsevo
