#include "tamsevo/query/transport/plain_client.h"

#include <algorithm>
#include <memory>

#include "tamsevo/log/quote.h"
#include "tamsevo/query/message/dns_names.h"
#include "tamsevo/query/transport/net/dns_stream_frame.h"
#include "tamsevo/query/transport/net/tcp_stream.h"
#include "tamsevo/query/transport/net/time_limits.h"
#include "tamsevo/query/transport/resolver_target.h"

namespace tamsevo {
namespace {

constexpr size_t kMinUdpBuffer = 512;

uint16_t wireId(std::span<const uint8_t> wire) {
  return static_cast<uint16_t>(wire[0] << 8 | wire[1]);
}

}  // namespace

PlainClient::PlainClient(ResolverAddress address, ResolverOptions options)
    : address_(std::move(address)), options_(std::move(options)) {}

Status checkQuestion(const dns::Message& query, const dns::Message& reply) {
  const std::string bad = "bad question section";
  if (reply.Question.size() != 1) {
    return Error(bad + ": only 1 question allowed; got " + std::to_string(reply.Question.size()));
  }
  const dns::Question& asked = query.Question.front();
  const dns::Question& answered = reply.Question.front();
  if (answered.Qtype != asked.Qtype) {
    return Error(bad + ": mismatched type " + dns::typeText(answered.Qtype));
  }
  if (!dns::equalNames(answered.Name, asked.Name)) {
    return Error(bad + ": mismatched name " + quote(answered.Name));
  }
  return {};
}

Result<dns::Message> PlainClient::exchange(const dns::Message& query) {
  const bool tcpOnly = address_.kind == TransportKind::PlainTcp;
  auto found = resolverEndpoints(address_, options_.timeout);
  if (!found.ok()) return noteTimeout(found.error(), address_.display(), tcpOnly ? "tcp" : "udp");
  const std::vector<SocketAddress>& addresses = *found;
  // Packed once for every socket of this exchange; a failure shows once a socket is open.
  const Result<std::vector<uint8_t>> packed = dns::pack(query);

  if (tcpOnly) return exchangeOver(SocketKind::Tcp, addresses, query, packed);

  return afterUdp(query, addresses, packed,
                  exchangeOver(SocketKind::Udp, addresses, query, packed));
}

Result<dns::Message> PlainClient::afterUdp(const dns::Message& query,
                                           const std::vector<SocketAddress>& addresses,
                                           const Result<std::vector<uint8_t>>& packed,
                                           Result<dns::Message> reply) {
  if (!reply.ok()) return reply;
  if (!reply->Truncated && checkQuestion(query, *reply).ok()) return reply;
  return exchangeOver(SocketKind::Tcp, addresses, query, packed);
}

std::optional<PendingUdpExchange> PlainClient::startUdp(const dns::Message& query) {
  if (address_.kind == TransportKind::PlainTcp) return std::nullopt;
  // Only endpoints known without the system's resolver: a name resolved here and again by
  // exchange() would be asked for twice.
  if (address_.fixedIps.empty() && !parseIpLiteral(address_.host, address_.port)) {
    return std::nullopt;
  }
  auto found = resolverEndpoints(address_, options_.timeout);
  if (!found.ok()) return std::nullopt;
  auto packed = dns::pack(query);
  if (!packed.ok()) return std::nullopt;
  auto fd = dial(SocketKind::Udp, *found, dialLimit(options_.timeout));
  if (!fd.ok()) return std::nullopt;

  PendingUdpExchange pending;
  pending.deadline_ = plainExchangeDeadline(options_.timeout);
  pending.id_ = query.Id;
  pending.bufferSize_ = std::max<size_t>(kMinUdpBuffer, dns::udpPayloadSize(query));
  pending.buffer_.reset(new uint8_t[pending.bufferSize_]);
  pending.addresses_ = std::move(*found);
  pending.packed_ = std::move(*packed);
  pending.socket_ = std::move(*fd);
  if (Status sent =
          writeSocket(pending.socket(), SocketKind::Udp, pending.packed_, pending.deadline_);
      !sent.ok()) {
    pending.outcome_ = Outcome{std::nullopt, sent.error(), true};
  }
  return pending;
}

Result<dns::Message> PlainClient::finishUdp(const dns::Message& query, PendingUdpExchange pending) {
  if (!pending.outcome_) {
    pending.outcome_ =
        receiveUdp(pending.socket(), pending.id_, pending.bufferSize_, pending.deadline_);
  }
  const Result<std::vector<uint8_t>> packed = std::move(pending.packed_);
  // The first socket closes here, as it would have before a second one was dialed.
  (void)pending.socket_.reset();
  return afterUdp(query, pending.addresses_, packed,
                  exchangeOver(SocketKind::Udp, pending.addresses_, query, packed,
                               std::move(*pending.outcome_)));
}

bool PendingUdpExchange::receive() {
  // Datagrams that carry another ID may answer earlier queries: they are skipped.
  while (!outcome_) {
    auto n = receiveNow(socket(), SocketKind::Udp, {buffer_.get(), bufferSize_});
    if (!n.ok()) {
      outcome_ = PlainOutcome{std::nullopt, n.error(), true};
      break;
    }
    if (!*n) return false;
    std::span<const uint8_t> datagram(buffer_.get(), **n);
    if (datagram.size() >= 2 && wireId(datagram) != id_) continue;
    outcome_ = unpackedReply(datagram, std::nullopt);
  }
  return true;
}

bool PendingUdpExchange::answered(const dns::Message& query) const {
  return outcome_ && outcome_->reply && !outcome_->reply->Truncated &&
         checkQuestion(query, *outcome_->reply).ok();
}

Result<dns::Message> PlainClient::exchangeOver(SocketKind kind,
                                               const std::vector<SocketAddress>& addresses,
                                               const dns::Message& query,
                                               const Result<std::vector<uint8_t>>& packed,
                                               std::optional<Outcome> first) {
  const char* proto = networkName(kind);
  const std::string via = std::string(" over ") + proto;
  auto exchanging = [&](const Error& error) {
    return wrap("exchanging with " + address_.display() + via, error);
  };
  auto firstSocket = [&]() -> Result<Outcome> {
    if (first) return std::move(*first);
    // Over TCP the message goes behind its length prefix, which cannot describe more than
    // 65,535 octets: such a message fails before a connection is even made.
    if (kind == SocketKind::Tcp && packed.ok()) {
      if (Status fits = checkStreamLength(packed->size()); !fits.ok())
        return exchanging(fits.error());
    }
    auto fd = dial(kind, addresses, dialLimit(options_.timeout));
    if (!fd.ok()) {
      return noteTimeout(wrap("dialing " + address_.hostPort() + via, fd.error()),
                         address_.display(), proto);
    }
    if (!packed.ok()) return exchanging(packed.error());
    return sendAndReceive(std::move(*fd), kind, *packed, query);
  };
  auto firstOutcome = firstSocket();
  if (!firstOutcome.ok()) return firstOutcome.error();
  Outcome outcome = std::move(*firstOutcome);
  if (outcome.networkError) {
    // One new socket after a network failure, a time-out included.
    auto again = dial(kind, addresses, dialLimit(options_.timeout));
    if (!again.ok()) {
      return noteTimeout(wrap("dialing " + address_.hostPort() + via + " again", again.error()),
                         address_.display(), proto);
    }
    outcome = sendAndReceive(std::move(*again), kind, *packed, query);
  }
  if (outcome.error) return noteTimeout(exchanging(*outcome.error), address_.display(), proto);
  if (kind == SocketKind::Tcp) {
    if (Status checked = checkQuestion(query, *outcome.reply); !checked.ok())
      return checked.error();
  }
  return std::move(*outcome.reply);
}

PlainClient::Outcome PlainClient::sendAndReceive(UniqueSocket socket, SocketKind kind,
                                                 std::span<const uint8_t> packed,
                                                 const dns::Message& query) {
  const SteadyTime deadline = plainExchangeDeadline(options_.timeout);
  if (kind == SocketKind::Tcp) {
    TcpStream stream(std::move(socket));
    if (Status sent = writeFrame(stream, packed, deadline); !sent.ok()) {
      return {std::nullopt, sent.error(), true};
    }
    auto reply = readFrame(stream, deadline);
    if (!reply.ok()) return {std::nullopt, reply.error(), true};
    return unpackedReply(*reply, query.Id);
  }
  if (Status sent = writeSocket(socket.get(), kind, packed, deadline); !sent.ok()) {
    return {std::nullopt, sent.error(), true};
  }
  size_t bufferSize = std::max<size_t>(kMinUdpBuffer, dns::udpPayloadSize(query));
  return receiveUdp(socket.get(), query.Id, bufferSize, deadline);
}

PlainOutcome unpackedReply(std::span<const uint8_t> wire, std::optional<uint16_t> id) {
  auto reply = dns::unpack(wire);
  if (!reply.ok()) return {std::nullopt, reply.error(), false};
  if (id && reply->Id != *id) return {std::nullopt, Error("dns: id mismatch"), false};
  return {std::move(*reply), std::nullopt, false};
}

PlainClient::Outcome PlainClient::receiveUdp(SocketHandle socket, uint16_t id, size_t bufferSize,
                                             SteadyTime deadline) {
  // Only the octets received are read: the buffer needs no clearing.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[bufferSize]);
  // Datagrams that carry another ID may answer earlier queries: skip them until the deadline.
  for (bool first = true;; first = false) {
    auto n = receiveWithin(socket, SocketKind::Udp, {buf.get(), bufferSize}, deadline, first);
    if (!n.ok()) return {std::nullopt, n.error(), true};
    std::span<const uint8_t> datagram(buf.get(), *n);
    if (datagram.size() >= 2 && wireId(datagram) != id) continue;
    return unpackedReply(datagram, std::nullopt);
  }
}

}  // namespace tamsevo
