// DNS over QUIC (RFC 9250): one QUIC connection per client, a new stream per query.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/doq_framing.h"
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
  // The query's stream: what goes out and what came back.
  struct Stream {
    int64_t id = -1;
    std::vector<uint8_t> out;
    size_t sent = 0;
    bool finSent = false;
    bool blocked = false;
    std::vector<uint8_t> in;
    bool fin = false;
    std::optional<Error> failed;
  };

  // Resolves the host and connects the UDP socket of a new QUIC connection (no packet sent yet).
  Result<std::unique_ptr<QuicConnection>> connect();
  // Sends the packed query on a new stream and waits for the whole reply stream; stage names
  // the step that failed ("handshaking with " or "exchanging with ").
  Result<dns::Message> roundTrip(std::span<const uint8_t> packed, SteadyTime deadline,
                                 const char*& stage);
  // Closes a connection after a failed exchange; a failure to do so is logged.
  void dropConnection(uint64_t code);
  // Writes the "response received" line when the error is a time-out; gives the error back.
  Error logIfTimeout(Error error) const;

  Result<size_t> received(int64_t stream, std::span<const uint8_t> data, bool fin) override;
  Status reset(int64_t stream, uint64_t code) override;
  Result<QuicOutgoing> outgoing() override;
  Status accepted(int64_t stream, size_t octets) override;
  void blocked(int64_t stream) override;
  Status unblocked(int64_t stream) override;
  void earlyDataRejected() override;

  ResolverAddress address_;
  ResolverOptions options_;
  std::string addressText_;
  std::shared_ptr<QuicResumption> resumption_;
  std::unique_ptr<QuicConnection> connection_;
  Stream stream_;
};

}  // namespace tamsevo
