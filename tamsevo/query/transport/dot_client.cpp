#include "tamsevo/query/transport/dot_client.h"

#include <optional>

#include "tamsevo/query/transport/net/dns_stream_frame.h"
#include "tamsevo/query/transport/net/kept_connection.h"
#include "tamsevo/query/transport/net/time_limits.h"
#include "tamsevo/query/transport/resolver_target.h"

namespace tamsevo {

DotClient::DotClient(ResolverAddress address, ResolverOptions options)
    : address_(std::move(address)), options_(std::move(options)) {}

Error DotClient::logIfTimeout(Error error) const {
  return noteTimeout(options_.notices, std::move(error), address_.display(), "tcp");
}

Result<TlsConnection> DotClient::connect() {
  const DialLimit limit = dialLimit(options_.timeout);
  auto endpoints = resolverEndpoints(address_, options_.timeout);
  if (!endpoints.ok()) return endpoints.error();
  auto socket = dial(SocketKind::Tcp, *endpoints, limit);
  if (!socket.ok()) return wrap("dialing " + address_.hostPort() + " over tcp", socket.error());
  auto connection = TlsConnection::handshake(
      std::move(*socket), peerIdentity(address_, options_.skipVerify), tlsHandshakeDeadline(limit));
  if (!connection.ok()) return wrap("handshaking with " + address_.display(), connection.error());
  return connection;
}

Result<dns::Message> DotClient::roundTrip(TlsConnection& connection,
                                          std::span<const uint8_t> packed, uint16_t id,
                                          bool& replyBegan) {
  const SteadyTime deadline = tlsExchangeDeadline();
  if (Status sent = writeFrame(connection, packed, deadline); !sent.ok()) return sent.error();
  auto body = readFrame(connection, deadline, &replyBegan);
  if (!body.ok()) return body.error();
  auto reply = dns::unpack(*body, options_.unpack);
  if (!reply.ok()) return reply.error();
  if (reply->Id != id) return Error("dns: id mismatch");
  return reply;
}

Result<dns::Message> DotClient::exchange(const dns::Message& query) {
  auto packed = dns::pack(query);
  if (!packed.ok()) return wrap("packing message", packed.error());
  // A message longer than the length prefix can describe fails before a connection is made.
  if (Status fits = checkStreamLength(packed->size()); !fits.ok()) {
    return wrap("exchanging with " + address_.display(), fits.error());
  }

  const bool kept = !idle_.empty();
  std::optional<TlsConnection> connection;
  if (kept) {
    connection.emplace(std::move(idle_.back()));
    idle_.pop_back();
  } else {
    auto made = connect();
    if (!made.ok()) return logIfTimeout(made.error());
    connection.emplace(std::move(*made));
  }

  auto reply = exchangeOnKept<dns::Message>(
      kept, [&]() -> ByteStream& { return *connection; },
      [&](bool& replyBegan) { return roundTrip(*connection, *packed, query.Id, replyBegan); },
      [&]() -> Status {
        connection->close();
        connection.reset();
        auto made = connect();
        if (!made.ok()) return made.error();
        connection.emplace(std::move(*made));
        return {};
      });
  // Without a connection, making a new one failed.
  if (!connection) return logIfTimeout(reply.error());
  if (!reply.ok()) {
    connection->close();
    return logIfTimeout(wrap("exchanging with " + address_.display(), reply.error()));
  }
  idle_.push_back(std::move(*connection));
  return reply;
}

Status DotClient::close() {
  for (TlsConnection& connection : idle_) connection.close();
  idle_.clear();
  return {};
}

}  // namespace tamsevo
