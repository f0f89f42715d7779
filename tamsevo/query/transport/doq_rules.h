// The rules of DNS over QUIC (RFC 9250) apart from how a connection is driven, shared by the
// blocking client and the one that carries many queries on a connection: the connection it
// dials, the query's stream and the reply it accepts, the error codes and how each step's
// failure reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/message/dns_message.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/quic/quic_connection.h"

namespace tamsevo {

// DoQ error codes (RFC 9250, section 8.4).
inline constexpr uint64_t kDoqNoError = 0x0;
inline constexpr uint64_t kDoqProtocolError = 0x2;
inline constexpr uint64_t kDoqRequestCancelled = 0x3;

// The packed query with message ID 0, as RFC 9250 asks on the wire, which must fit behind a
// two-octet length prefix: "packing message: ..." or "exchanging with %s: message of %d octets
// is too long ...".
Result<std::vector<uint8_t>> doqPackedQuery(const dns::Message& query,
                                            const ResolverAddress& address);

// A new QUIC connection to the resolver offering the DoQ protocols, resuming the client's
// session when it has one; its UDP socket connected and nothing sent yet. Fails with the
// endpoints' error or "dialing %s over udp: ...".
Result<std::unique_ptr<QuicConnection>> dialDoq(const ResolverAddress& address,
                                                const ResolverOptions& options,
                                                std::shared_ptr<QuicResumption> resumption,
                                                QuicStreams& streams);

// Closes the connection with the DoQ error code; a failure to do so is noticed.
void closeDoq(QuicConnection& connection, uint64_t code);

// One query's bidirectional stream: the query going out, ended by our FIN, and the reply
// coming in until the server ends or resets the stream.
struct DoqStream {
  // Opens a stream on the connection for the packed query, framed for the protocol the server
  // chose (the first offered while that is not known yet).
  static Result<DoqStream> open(QuicConnection& connection, std::span<const uint8_t> packed);

  // Reply data arrived; a stream longer than one message may be fails.
  void received(std::span<const uint8_t> data, bool end);
  // The server reset the stream or asked us to stop sending on it.
  void resetByPeer(uint64_t code);
  // Whether the reply stream is over: ended, reset or too long.
  bool over() const { return fin || failed.has_value(); }
  // The query's data still to go (stream -1 when none, or the stream is blocked).
  QuicOutgoing outgoing() const;
  // The connection took octets of what outgoing() gave.
  void accepted(size_t octets);
  // The reply once the stream is over: its one message with ID 0 ("dns: id mismatch"), or the
  // stream's failure.
  Result<dns::Message> reply(std::string_view alpn, const dns::UnpackRules& rules) const;

  int64_t id = -1;
  std::vector<uint8_t> out;
  size_t sent = 0;
  bool finSent = false;
  bool blocked = false;
  std::vector<uint8_t> in;
  bool fin = false;
  bool reset = false;  // the server reset it
  std::optional<Error> failed;
};

// The failure of a step: "handshaking with %s: ..." while the connection allowed no stream yet,
// else "exchanging with %s: ...".
Error doqStepError(const ResolverAddress& address, bool handshaking, const Error& error);

// The client's notice when the error is a time-out; the error back unchanged.
Error doqNoted(const ResolverAddress& address, const ResolverOptions& options, Error error);

}  // namespace tamsevo
