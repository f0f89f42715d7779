// The one place that knows every transport: makes the client that a resolver address names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/query_mux.h"

namespace tamsevo {

// Makes the client that the address names; sends nothing yet.
std::unique_ptr<ResolverClient> openResolverClient(const ResolverAddress& address,
                                                   const ResolverOptions& options);

// A client that carries many queries on each connection, for the transports that have one (DNS
// over TLS, over HTTPS on TCP, over QUIC): up to `connections` of them (when not given, one, or
// `parallel` while the resolver's connections carry one query at a time, as HTTP/1.1 does), for
// at most `parallel` queries in flight. Nothing for the other transports. Sends nothing yet.
std::unique_ptr<QueryMux> openQueryMux(const ResolverAddress& address,
                                       const ResolverOptions& options,
                                       std::optional<int64_t> connections, int64_t parallel);

}  // namespace tamsevo
