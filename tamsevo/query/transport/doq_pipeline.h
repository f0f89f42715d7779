// DNS over QUIC with many queries in flight on one connection (RFC 9250): each query on a
// bidirectional stream of its own, as many at once as the server's stream limit allows, and
// each reply matched to its query by the stream it came on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/query_mux.h"

namespace tamsevo {

// A client that spreads its queries over up to `connections` QUIC connections to the resolver
// (one when not given), each carrying as many as the server lets it open streams for; queries
// beyond that wait, in the pool or on a connection still in its handshake, until the server
// allows more streams. Each query goes with ID 0 on the wire and its reply gets the query's ID
// back. The rules of the blocking client hold (doq_rules.h): its texts, the time limit of an
// exchange (counted from when a connection takes the query, its handshake included), the
// reply stream's checks. A query without a reply in time fails alone and its stream is
// cancelled; so does one whose stream the server resets. A malformed reply fails its query and
// closes the connection with DOQ_PROTOCOL_ERROR; a connection that ends fails each query in
// flight on it. The connections share the client's session tickets for 0-RTT.
std::unique_ptr<QueryMux> openDoqPipeline(const ResolverAddress& address,
                                          const ResolverOptions& options,
                                          std::optional<int64_t> connections, int64_t parallel);

}  // namespace tamsevo
