/*
 * Exchanges DNS queries over TLS, one at a time on a connection, and keeps connections open for
 * later queries. An exchange takes the newest idle connection or makes one, does the round trip,
 * and puts the connection back only after a good reply. While in use, a connection belongs to the
 * exchange and not to the pool, so each error path has to close it.
 */
#include "tamsevo/query/transport/dot_client.h"

#include <optional>

#include "tamsevo/query/transport/dot_rules.h"
#include "tamsevo/query/transport/net/dns_stream_frame.h"
#include "tamsevo/query/transport/net/kept_connection.h"
#include "tamsevo/query/transport/net/time_limits.h"
#include "tamsevo/query/transport/resolver_target.h"

namespace tamsevo {

DotClient::DotClient(ResolverAddress address, ResolverOptions options)
    : address_(std::move(address)), options_(std::move(options)) {}

Error DotClient::logIfTimeout(Error error) const {
  return dotNoted(address_, options_, std::move(error));
}

Result<TlsConnection> DotClient::connect() {
  // One limit governs both the TCP dial and, through tlsHandshakeDeadline, the TLS handshake.
  const DialLimit limit = dialLimit(options_.timeout);
  auto endpoints = resolverEndpoints(address_, options_.timeout);
  if (!endpoints.ok()) return endpoints.error();
  auto socket = dial(SocketKind::Tcp, *endpoints, limit);
  if (!socket.ok()) return dotDialError(address_, socket.error());
  auto connection = TlsConnection::handshake(
      std::move(*socket), peerIdentity(address_, options_.skipVerify), tlsHandshakeDeadline(limit));
  if (!connection.ok()) return dotHandshakeError(address_, connection.error());
  return connection;
}

Result<dns::Message> DotClient::roundTrip(TlsConnection& connection,
                                          std::span<const uint8_t> packed, uint16_t id,
                                          bool& replyBegan) {
  // A single deadline covers the write and the read, so a slow write leaves less time for the
  // reply. A repeated round trip gets a new one.
  const SteadyTime deadline = tlsExchangeDeadline();
  if (Status sent = writeFrame(connection, packed, deadline); !sent.ok()) return sent.error();
  auto body = readFrame(connection, deadline, &replyBegan);
  if (!body.ok()) return body.error();
  return dotReply(*body, id, options_.unpack);
}

Result<dns::Message> DotClient::exchange(const dns::Message& query) {
  auto packed = dotPackedQuery(query, address_);
  if (!packed.ok()) return packed.error();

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

  // The callbacks reach the connection through the optional, so after a reconnect they use the
  // replacement.
  auto reply = exchangeOnKept<dns::Message>(
      kept, [&]() -> ByteStream& { return *connection; },
      [&](bool& replyBegan) { return roundTrip(*connection, *packed, query.Id, replyBegan); },
      [&]() -> Status {
        connection->close();
        // Emptied before dialing, so that a failed connect() leaves no connection; the check after
        // the exchange relies on this to tell a dial error from an exchange error.
        connection.reset();
        auto made = connect();
        if (!made.ok()) return made.error();
        connection.emplace(std::move(*made));
        return {};
      });
  // Without a connection, making a new one failed.
  if (!connection) return logIfTimeout(reply.error());
  if (!reply.ok()) {
    // A connection that failed midway may still deliver the old reply, which the next query would
    // read as its own, so it is closed instead of kept.
    connection->close();
    return logIfTimeout(dotExchangeError(address_, reply.error()));
  }
  // Added at the back, where the next exchange looks first.
  idle_.push_back(std::move(*connection));
  return reply;
}

Status DotClient::close() {
  // Only idle connections are closed here. A later exchange finds the pool empty and dials anew.
  for (TlsConnection& connection : idle_) connection.close();
  idle_.clear();
  return {};
}

}  // namespace tamsevo
