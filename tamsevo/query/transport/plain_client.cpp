#include "tamsevo/query/transport/plain_client.h"

#include <algorithm>
#include <cctype>

#include "tamsevo/cli/quote.h"

namespace tamsevo {
namespace {

constexpr size_t kMinUdpBuffer = 512;

const char* networkName(int type) {
  return type == SOCK_DGRAM ? "udp" : "tcp";
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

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
  if (!equalIgnoringCase(answered.Name, asked.Name)) {
    return Error(bad + ": mismatched name " + quote(answered.Name));
  }
  return {};
}

Result<dns::Message> PlainClient::exchange(const dns::Message& query) {
  auto found = resolverEndpoints(address_, options_.timeout);
  if (!found.ok()) return found.error();
  const std::vector<SocketAddress>& addresses = *found;

  if (address_.kind == TransportKind::PlainTcp) return exchangeOver(SOCK_STREAM, addresses, query);

  auto reply = exchangeOver(SOCK_DGRAM, addresses, query);
  if (!reply.ok()) return reply;
  // A truncated reply, or one that answers another question, is asked again over TCP.
  if (!reply->Truncated && checkQuestion(query, *reply).ok()) return reply;
  return exchangeOver(SOCK_STREAM, addresses, query);
}

Result<dns::Message> PlainClient::exchangeOver(int type,
                                               const std::vector<SocketAddress>& addresses,
                                               const dns::Message& query) {
  const std::string via = std::string(" over ") + networkName(type);
  auto fd = dial(type, addresses, DialLimit::fromTimeout(options_.timeout));
  if (!fd.ok()) return wrap("dialing " + address_.hostPort() + via, fd.error());

  Outcome outcome = sendAndReceive(fd->get(), type, query);
  if (outcome.networkError) {
    // One new socket after a network failure, a time-out included.
    (void)fd->reset();
    auto again = dial(type, addresses, DialLimit::fromTimeout(options_.timeout));
    if (!again.ok()) return wrap("dialing " + address_.hostPort() + via + " again", again.error());
    outcome = sendAndReceive(again->get(), type, query);
  }
  if (outcome.error) {
    return noteTimeout(wrap("exchanging with " + address_.display() + via, *outcome.error),
                       address_.display(), networkName(type));
  }
  if (type == SOCK_STREAM) {
    if (Status checked = checkQuestion(query, *outcome.reply); !checked.ok())
      return checked.error();
  }
  return std::move(*outcome.reply);
}

PlainClient::Outcome PlainClient::sendAndReceive(int fd, int type, const dns::Message& query) {
  auto packed = dns::pack(query);
  if (!packed.ok()) return {std::nullopt, packed.error(), false};
  std::vector<uint8_t> wire = std::move(*packed);

  const auto limit = std::chrono::seconds(options_.timeout > 0 ? options_.timeout : 2);
  const SteadyTime deadline = std::chrono::steady_clock::now() + limit;

  if (type == SOCK_STREAM) {
    wire.insert(wire.begin(),
                {static_cast<uint8_t>(wire.size() >> 8), static_cast<uint8_t>(wire.size() & 0xff)});
  }
  if (Status sent = sendAll(fd, type, wire, deadline); !sent.ok()) {
    return {std::nullopt, sent.error(), true};
  }
  if (type == SOCK_STREAM) return receiveTcp(fd, query.Id, deadline);
  size_t bufferSize = std::max<size_t>(kMinUdpBuffer, dns::udpPayloadSize(query));
  return receiveUdp(fd, query.Id, bufferSize, deadline);
}

PlainClient::Outcome PlainClient::unpacked(std::span<const uint8_t> wire,
                                           std::optional<uint16_t> id) {
  auto reply = dns::unpack(wire);
  if (!reply.ok()) return {std::nullopt, reply.error(), false};
  if (id && reply->Id != *id) return {std::nullopt, Error("dns: id mismatch"), false};
  return {std::move(*reply), std::nullopt, false};
}

PlainClient::Outcome PlainClient::receiveUdp(int fd, uint16_t id, size_t bufferSize,
                                             SteadyTime deadline) {
  std::vector<uint8_t> buf(bufferSize);
  // Datagrams that carry another ID may answer earlier queries: skip them until the deadline.
  for (;;) {
    auto n = receiveSome(fd, SOCK_DGRAM, buf, deadline);
    if (!n.ok()) return {std::nullopt, n.error(), true};
    std::span<const uint8_t> datagram(buf.data(), *n);
    if (datagram.size() >= 2 && wireId(datagram) != id) continue;
    return unpacked(datagram, std::nullopt);
  }
}

PlainClient::Outcome PlainClient::receiveTcp(int fd, uint16_t id, SteadyTime deadline) {
  uint8_t prefix[2];
  if (Status got = receiveExactly(fd, prefix, deadline); !got.ok()) {
    return {std::nullopt, got.error(), true};
  }
  std::vector<uint8_t> body(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
  if (Status got = receiveExactly(fd, body, deadline); !got.ok()) {
    return {std::nullopt, got.error(), true};
  }
  return unpacked(body, id);
}

}  // namespace tamsevo
