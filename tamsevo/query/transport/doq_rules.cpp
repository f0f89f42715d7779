/*
 * Holds the steps of a DNS-over-QUIC exchange that do not depend on who drives the connection. A
 * query is packed with ID 0, a stream is opened for it, and the connection's I/O then alternates
 * between outgoing() and accepted() until the query and its FIN are gone. Reply data collects
 * through received() until a FIN, a reset or an oversized stream ends it, and only then does
 * reply() give a meaningful answer. Failures are worded at the end by doqStepError and doqNoted.
 */
#include "tamsevo/query/transport/doq_rules.h"

#include <utility>

#include "tamsevo/log/notice.h"
#include "tamsevo/query/transport/doq_framing.h"
#include "tamsevo/query/transport/net/dns_stream_frame.h"
#include "tamsevo/query/transport/net/time_limits.h"
#include "tamsevo/query/transport/resolver_target.h"

namespace tamsevo {

Result<std::vector<uint8_t>> doqPackedQuery(const dns::Message& query,
                                            const ResolverAddress& address) {
  // The ID is cleared on a copy, so the caller's query keeps its own ID to put back into the
  // reply.
  dns::Message asked = query;
  asked.Id = 0;
  auto packed = dns::pack(asked);
  if (!packed.ok()) return wrap("packing message", packed.error());
  // Its length prefix cannot describe a longer message: it fails before anything is sent.
  if (Status fits = checkStreamLength(packed->size()); !fits.ok()) {
    return wrap("exchanging with " + address.display(), fits.error());
  }
  return packed;
}

Result<std::unique_ptr<QuicConnection>> dialDoq(const ResolverAddress& address,
                                                const ResolverOptions& options,
                                                std::shared_ptr<QuicResumption> resumption,
                                                QuicStreams& streams) {
  auto endpoints = resolverEndpoints(address, options.timeout);
  if (!endpoints.ok()) return endpoints.error();
  QuicConnection::Config config;
  // The order matters: the first entry is also the protocol that open() assumes before the server
  // has chosen.
  config.alpns.assign(std::begin(kDoqAlpns), std::end(kDoqAlpns));
  config.peer = peerIdentity(address, options.skipVerify);
  config.resumption = std::move(resumption);
  auto made =
      QuicConnection::dial(*endpoints, dialLimit(options.timeout), std::move(config), streams);
  if (!made.ok()) return wrap("dialing " + address.hostPort() + " over udp", made.error());
  return made;
}

void closeDoq(QuicConnection& connection, uint64_t code) {
  if (Status closed = connection.close(code); !closed.ok()) {
    logNotice("ERROR", "failed to close the conn", {{"err", closed.error().message()}});
  }
}

Result<DoqStream> DoqStream::open(QuicConnection& connection, std::span<const uint8_t> packed) {
  auto id = connection.openBidiStream();
  if (!id.ok()) return id.error();
  const std::string alpn = connection.alpn();
  // Early data is sent before a protocol is agreed, when alpn is empty; the query is then framed
  // as "doq", with the length prefix.
  auto frame = doqQueryFrame(packed, doqFraming(alpn.empty() ? kDoqAlpns[0] : alpn));
  if (!frame.ok()) return frame.error();
  DoqStream stream;
  stream.id = *id;
  stream.out = std::move(*frame);
  return stream;
}

void DoqStream::received(std::span<const uint8_t> data, bool end) {
  if (failed) return;
  // Checked before the append, so the buffer never grows past 65537 octets: with 65000 held,
  // another 537 fit and 538 fail the stream. The failure ends the stream for over() without a FIN.
  if (in.size() + data.size() > kDoqMaxStream) {
    failed = Error("the reply stream carries more than one message of at most 65535 octets");
    return;
  }
  in.insert(in.end(), data.begin(), data.end());
  if (end) fin = true;
}

void DoqStream::resetByPeer(uint64_t code) {
  // A reset after the FIN changes nothing, since the reply is already whole. The reset flag set
  // below lets the pipeline fail this query alone, where a malformed reply closes the connection.
  if (fin || failed) return;
  failed = Error("the server reset the stream: " + doqErrorName(code));
  reset = true;
}

QuicOutgoing DoqStream::outgoing() const {
  QuicOutgoing out;
  if (id < 0 || blocked || finSent) return out;
  out.stream = id;
  // The FIN goes with each offer because the offer always holds all that is left. After 30 of 42
  // octets are accepted, the next offer is the last 12 and the FIN.
  out.fin = true;
  const size_t left = this->out.size() - sent;
  if (left > 0) {
    // The vector points into the stream's own buffer, which must stay unchanged while the
    // connection reads from it. The local out hides the member, hence this->out.
    out.vecs[0] = {const_cast<uint8_t*>(this->out.data()) + sent, left};
    out.count = 1;
  }
  return out;
}

void DoqStream::accepted(size_t octets) {
  sent += octets;
  // The last octet is offered together with the FIN, so accepting it settles both.
  if (sent == out.size()) finSent = true;
}

Result<dns::Message> DoqStream::reply(std::string_view alpn, const dns::UnpackRules& rules) const {
  if (failed) return *failed;
  auto message = doqReplyMessage(in, doqFraming(alpn));
  if (!message.ok()) return message.error();
  auto reply = dns::unpack(*message, rules);
  if (!reply.ok()) return reply.error();
  // The query went out with ID 0, so another ID cannot be its answer. The caller's ID is restored
  // later, outside this function.
  if (reply->Id != 0) return Error("dns: id mismatch");
  return reply;
}

Error doqStepError(const ResolverAddress& address, bool handshaking, const Error& error) {
  return wrap((handshaking ? "handshaking with " : "exchanging with ") + address.display(), error);
}

Error doqNoted(const ResolverAddress& address, const ResolverOptions& options, Error error) {
  return noteTimeout(options.notices, std::move(error), address.display(), "udp");
}

}  // namespace tamsevo
