// Where a resolver address leads, in the plain values the layers below take: the endpoints to
// connect to and the identity the server must prove.
#pragma once

#include <cstdint>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/net/socket.h"
#include "tamsevo/query/transport/tls/tls_trust.h"

namespace tamsevo {

// The endpoints to connect to for an address: its stamp's server IP when it has one, its host
// when that is an IP literal, else its host name resolved within the time-out (IPv4 first, each
// family ascending). A failed resolution reads "dialing %q: resolving hostname: ...".
Result<std::vector<SocketAddress>> resolverEndpoints(const ResolverAddress& address,
                                                     int64_t timeoutSeconds);

// What the resolver of an address must prove: its host (a stamp's provider name) and, for a
// stamp with certificate hashes, one of them as a pin; skipVerify from the client's options.
PeerIdentity peerIdentity(const ResolverAddress& address, bool skipVerify);

}  // namespace tamsevo
