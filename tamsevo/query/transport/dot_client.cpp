#include "tamsevo/query/transport/dot_client.h"

#include <chrono>
#include <optional>

#include "tamsevo/log/quote.h"

namespace tamsevo {
namespace {

// However long the client's time-out, an exchange ends this long after it has a connection.
constexpr auto kExchangeLimit = std::chrono::seconds(10);

}  // namespace

TlsClient::TlsClient(ResolverAddress address, ResolverOptions options)
    : address_(std::move(address)), options_(std::move(options)) {}

Error TlsClient::noted(Error error) const {
  return noteTimeout(std::move(error), address_.display(), "tcp");
}

Result<TlsConnection> TlsClient::connect() {
  const DialLimit limit = DialLimit::fromTimeout(options_.timeout);
  auto endpoints = resolverEndpoints(address_, options_.timeout);
  if (!endpoints.ok()) return endpoints.error();
  auto socket = dial(SOCK_STREAM, *endpoints, limit);
  if (!socket.ok()) return wrap("dialing " + address_.hostPort() + " over tcp", socket.error());

  // The handshake shares the connection's time limit; without one it gets the exchange's.
  const SteadyTime deadline = limit.kind == DialLimit::Kind::Deadline
                                  ? limit.deadline
                                  : std::chrono::steady_clock::now() + kExchangeLimit;
  auto connection = TlsConnection::handshake(std::move(*socket),
                                             peerIdentity(address_, options_.skipVerify), deadline);
  if (!connection.ok()) return wrap("handshaking with " + address_.display(), connection.error());
  return connection;
}

Result<dns::Message> TlsClient::roundTrip(TlsConnection& connection, std::span<const uint8_t> frame,
                                          uint16_t id, bool& replyStarted) {
  replyStarted = false;
  const SteadyTime deadline = std::chrono::steady_clock::now() + kExchangeLimit;
  if (Status sent = connection.writeAll(frame, deadline); !sent.ok()) return sent.error();
  uint8_t prefix[2];
  if (Status got = connection.readExactly(prefix, deadline); !got.ok()) return got.error();
  replyStarted = true;
  std::vector<uint8_t> body(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
  if (Status got = connection.readExactly(body, deadline); !got.ok()) return got.error();
  auto reply = dns::unpack(body);
  if (!reply.ok()) return reply.error();
  if (reply->Id != id) return Error("dns: id mismatch");
  return reply;
}

Result<dns::Message> TlsClient::exchange(const dns::Message& query) {
  auto packed = dns::pack(query);
  if (!packed.ok()) return wrap("packing message", packed.error());
  // A message longer than the length prefix can describe fails before a connection is made.
  auto framed = streamFrame(*packed);
  if (!framed.ok()) return wrap("exchanging with " + address_.display(), framed.error());
  const std::vector<uint8_t> frame = std::move(*framed);

  const bool reused = !idle_.empty();
  std::optional<TlsConnection> connection;
  if (reused) {
    connection.emplace(std::move(idle_.back()));
    idle_.pop_back();
  } else {
    auto made = connect();
    if (!made.ok()) return noted(made.error());
    connection.emplace(std::move(*made));
  }

  bool replyStarted = false;
  auto reply = roundTrip(*connection, frame, query.Id, replyStarted);
  if (!reply.ok() && reused && !replyStarted && connection->closedByPeer()) {
    // The resolver closed the idle connection while it waited in the pool: one fresh try.
    connection->close();
    connection.reset();
    auto made = connect();
    if (!made.ok()) return noted(made.error());
    connection.emplace(std::move(*made));
    reply = roundTrip(*connection, frame, query.Id, replyStarted);
  }
  if (!reply.ok()) {
    connection->close();
    return noted(wrap("exchanging with " + address_.display(), reply.error()));
  }
  idle_.push_back(std::move(*connection));
  return reply;
}

Status TlsClient::close() {
  for (TlsConnection& connection : idle_) connection.close();
  idle_.clear();
  return {};
}

}  // namespace tamsevo
