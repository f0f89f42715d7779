// The rules of DNS over TLS (RFC 7858) apart from how a connection is driven, shared by the
// blocking client and the pipelined one: the query's frame, the reply it accepts, and how each
// step's failure reads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/message/dns_message.h"
#include "tamsevo/query/transport/client.h"

namespace tamsevo {

// The packed query, which must fit behind a two-octet length prefix: "packing message: ..." or
// "exchanging with %s: message of %d octets is too long ...".
Result<std::vector<uint8_t>> dotPackedQuery(const dns::Message& query,
                                            const ResolverAddress& address);

// The reply in a frame read from the resolver, which must carry the query's ID ("dns: id
// mismatch").
Result<dns::Message> dotReply(std::span<const uint8_t> frame, uint16_t id,
                              const dns::UnpackRules& rules);

// The failures of each step: "dialing %s over tcp: ...", "handshaking with %s: ..." and
// "exchanging with %s: ...".
Error dotDialError(const ResolverAddress& address, const Error& error);
Error dotHandshakeError(const ResolverAddress& address, const Error& error);
Error dotExchangeError(const ResolverAddress& address, const Error& error);

// The client's notice when the error is a time-out; the error back unchanged.
Error dotNoted(const ResolverAddress& address, const ResolverOptions& options, Error error);

}  // namespace tamsevo
