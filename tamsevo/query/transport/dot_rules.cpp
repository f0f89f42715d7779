/*
 * Packs queries and checks replies for DNS over TLS, and turns each step's failure into an error
 * whose prefix names the step and the resolver. A query passes its length check before it goes to
 * a connection, and a reply must parse before its ID is compared.
 */
#include "tamsevo/query/transport/dot_rules.h"

#include "tamsevo/query/transport/net/dns_stream_frame.h"

namespace tamsevo {

Result<std::vector<uint8_t>> dotPackedQuery(const dns::Message& query,
                                            const ResolverAddress& address) {
  auto packed = dns::pack(query);
  if (!packed.ok()) return wrap("packing message", packed.error());
  // A message longer than the length prefix can describe fails before a connection is made.
  if (Status fits = checkStreamLength(packed->size()); !fits.ok()) {
    return wrap("exchanging with " + address.display(), fits.error());
  }
  return packed;
}

Result<dns::Message> dotReply(std::span<const uint8_t> frame, uint16_t id,
                              const dns::UnpackRules& rules) {
  auto reply = dns::unpack(frame, rules);
  if (!reply.ok()) return reply.error();
  // The ID to match is the one that went on the wire. A pipelined query may travel under a
  // substitute, and its caller puts the original ID back afterwards.
  if (reply->Id != id) return Error("dns: id mismatch");
  return reply;
}

Error dotNoted(const ResolverAddress& address, const ResolverOptions& options, Error error) {
  return noteTimeout(options.notices, std::move(error), address.display(), "tcp");
}

Error dotDialError(const ResolverAddress& address, const Error& error) {
  return wrap("dialing " + address.hostPort() + " over tcp", error);
}

Error dotHandshakeError(const ResolverAddress& address, const Error& error) {
  return wrap("handshaking with " + address.display(), error);
}

Error dotExchangeError(const ResolverAddress& address, const Error& error) {
  return wrap("exchanging with " + address.display(), error);
}

}  // namespace tamsevo
