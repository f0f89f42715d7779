// DNS over HTTPS with many queries in flight on one connection: over HTTP/2 each query is a
// stream of its own and they all go at once, within the server's limit of concurrent streams;
// a server that chooses HTTP/1.1 gets one query at a time on each connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/query_mux.h"

namespace tamsevo {

// A client that spreads its queries over up to `connections` TLS connections to the resolver
// (one when not given; with HTTP/1.1, `parallel`). The rules of the blocking client hold
// (doh_client.h, doh_request.h): each query a GET with ID 0 and the reply given the query's ID
// back, the time limit of a request, certificate checks, the status and body checks, redirects,
// the texts of failures. A query without a reply in time fails alone; over HTTP/2 its stream
// is reset and the connection carries on. A connection that ends fails each query in flight on
// it. Redirects are rare for a resolver: a query that meets one follows it on a connection of
// its own, as the blocking client does, holding up the others meanwhile.
std::unique_ptr<QueryMux> openDohPipeline(const ResolverAddress& address,
                                          const ResolverOptions& options,
                                          std::optional<int64_t> connections, int64_t parallel);

}  // namespace tamsevo
