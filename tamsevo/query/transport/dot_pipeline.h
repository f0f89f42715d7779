// DNS over TLS with many queries in flight on one connection (RFC 7766, section 6.2.1.1): the
// queries go out one after the other without waiting, and each reply is matched to its query by
// message ID, in whatever order the replies come.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/query_mux.h"

namespace tamsevo {

// A client that spreads its queries over up to `connections` TLS connections to the resolver
// (one when not given), each carrying as many as come. Each query keeps its ID on the wire
// unless another in flight on its connection has it; then it goes with a free one and its reply
// gets the query's ID back. The rules of the blocking client hold (dot_rules.h): time limits,
// certificate checks, the reply's ID, the texts of failures. A reply whose ID and question no
// query in flight has is skipped, with a notice; a query without a reply in time fails alone,
// and its connection then takes no new queries and closes once the others are over, so that a
// late reply is never taken for another. A connection that ends fails each query in flight on it.
std::unique_ptr<QueryMux> openDotPipeline(const ResolverAddress& address,
                                          const ResolverOptions& options,
                                          std::optional<int64_t> connections, int64_t parallel);

}  // namespace tamsevo
