#include "tamsevo/query/transport/dnscrypt_client.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

#include "tamsevo/query/message/query_builder.h"
#include "tamsevo/query/transport/net/dns_stream_frame.h"
#include "tamsevo/query/transport/net/tcp_stream.h"
#include "tamsevo/query/transport/net/time_limits.h"
#include "tamsevo/query/transport/resolver_target.h"

namespace tamsevo {

namespace {

constexpr size_t kMaxMessage = 65535;

}  // namespace

// A connected socket as DNSCrypt uses it: datagrams over UDP, length-prefixed messages over a
// TCP stream.
class DnsCryptChannel {
 public:
  explicit DnsCryptChannel(SocketHandle udp) : udp_(udp) {}
  explicit DnsCryptChannel(TcpStream& tcp) : tcp_(&tcp) {}

  const char* networkName() const { return tcp_ ? "tcp" : "udp"; }
  bool isStream() const { return tcp_ != nullptr; }

  Status send(std::span<const uint8_t> message, SteadyTime deadline) {
    if (tcp_) return writeFrame(*tcp_, message, deadline);
    return writeSocket(udp_, SocketKind::Udp, message, deadline);
  }

  // The next message; valid until the next call.
  Result<std::span<const uint8_t>> receive(SteadyTime deadline) {
    if (tcp_) {
      auto frame = readFrame(*tcp_, deadline);
      if (!frame.ok()) return frame.error();
      frame_ = std::move(*frame);
      return std::span<const uint8_t>(frame_);
    }
    if (!datagram_) datagram_ = std::make_unique_for_overwrite<uint8_t[]>(kMaxMessage);
    auto n = receiveWithin(udp_, SocketKind::Udp, {datagram_.get(), kMaxMessage}, deadline);
    if (!n.ok()) return n.error();
    return std::span<const uint8_t>(datagram_.get(), *n);
  }

 private:
  SocketHandle udp_ = kNoSocket;
  TcpStream* tcp_ = nullptr;
  std::unique_ptr<uint8_t[]> datagram_;
  std::vector<uint8_t> frame_;
};

namespace {

using std::chrono::steady_clock;

constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kClassIn = 1;

// What one received message gave: taken (a value, or an error that ends the exchange), or
// skipped for the given reason while waiting goes on.
template <typename T>
struct Verdict {
  std::optional<Result<T>> taken;
  std::string skipped;
};

// A receive error, noting the messages that were skipped before it.
Error withSkipped(const Error& error, size_t skipped, const std::string& lastReason) {
  if (skipped == 0) return error;
  return Error(error.message() + " (ignored " + std::to_string(skipped) +
                   (skipped == 1 ? " reply: " : " replies, the last: ") + lastReason + ")",
               error.cause());
}

// Receives messages until `judge` takes one or the deadline passes or the stream ends.
template <typename T, typename Judge>
Result<T> receiveUntilTaken(DnsCryptChannel& channel, SteadyTime deadline, Judge judge) {
  size_t skipped = 0;
  std::string lastReason;
  for (;;) {
    auto message = channel.receive(deadline);
    if (!message.ok()) return withSkipped(message.error(), skipped, lastReason);
    Verdict<T> verdict = judge(*message);
    if (verdict.taken) return std::move(*verdict.taken);
    ++skipped;
    lastReason = std::move(verdict.skipped);
  }
}

// The provider's certificates: one unencrypted TXT query on a connected UDP or TCP socket.
Result<dns::Message> askCertificates(DnsCryptChannel& channel, const dns::Message& query,
                                     SteadyTime deadline) {
  auto wire = dns::pack(query);
  if (!wire.ok()) return wrap("packing message", wire.error());
  if (Status sent = channel.send(*wire, deadline); !sent.ok()) return sent.error();
  return receiveUntilTaken<dns::Message>(
      channel, deadline, [&](std::span<const uint8_t> message) -> Verdict<dns::Message> {
        if (message.size() >= 2 && (message[0] << 8 | message[1]) != query.Id) {
          return {std::nullopt, "a reply with another ID"};
        }
        return {dns::unpack(message), {}};
      });
}

}  // namespace

DnsCryptClient::DnsCryptClient(ResolverAddress address, ResolverOptions options)
    : address_(std::move(address)), options_(std::move(options)) {}

Status DnsCryptClient::close() {
  session_.reset();
  return {};
}

Result<DnsCryptCipher> DnsCryptClient::startSession(const std::vector<SocketAddress>& endpoints,
                                                    SocketHandle udp, SteadyTime deadline) {
  dns::Message query;
  query.Id = randomId();
  query.Question.push_back({fullyQualified(address_.providerName), kTypeTxt, kClassIn});
  const std::string outer = "fetching dnscrypt certificate " + query.Question.front().Name +
                            " from " + address_.hostPort();

  // UDP gets half of the time left, so that TCP still has the other half after a silent UDP.
  const SteadyTime now = steady_clock::now();
  DnsCryptChannel overUdp(udp);
  auto reply = askCertificates(overUdp, query, now + (deadline - now) / 2);
  if (!reply.ok() || reply->Truncated) {
    auto overTcp = [&]() -> Result<dns::Message> {
      auto tcp = dial(SocketKind::Tcp, endpoints, dialLimitWithin(options_.timeout, deadline));
      if (!tcp.ok()) return wrap("dialing", tcp.error());
      TcpStream stream(std::move(*tcp));
      DnsCryptChannel channel(stream);
      return askCertificates(channel, query, deadline);
    }();
    if (!overTcp.ok()) {
      const Error overUdp = reply.ok() ? Error("truncated") : reply.error();
      return wrap(outer, Error("over udp: " + overUdp.message() +
                                   "; over tcp: " + overTcp.error().message(),
                               overUdp.isTimeout() && overTcp.error().isTimeout()));
    }
    reply = std::move(overTcp);
  }
  auto certificate = chooseDnsCryptCertificate(txtRecords(*reply), address_.serverPublicKey,
                                               static_cast<int64_t>(std::time(nullptr)));
  if (!certificate.ok()) return wrap(outer, certificate.error());
  auto cipher = DnsCryptCipher::make(*certificate);
  if (!cipher.ok()) return wrap(outer, cipher.error());
  return cipher;
}

Result<dns::Message> DnsCryptClient::exchangeOver(DnsCryptChannel& channel,
                                                  std::span<const uint8_t> packed, uint16_t id,
                                                  SteadyTime deadline) {
  const std::string via = std::string(" over ") + channel.networkName();
  const size_t padded = channel.isStream()
                            ? dnsCryptTcpPaddedLength(packed.size())
                            : dnsCryptUdpPaddedLength(packed.size(), minQueryLength_);
  const DnsCryptSealedQuery sealed = session_->seal(packed, padded);
  const std::string exchanging = "exchanging with " + address_.display() + via;
  // Over TCP, a packet longer than a length prefix can describe fails before anything is sent.
  if (Status sent = channel.send(sealed.packet, deadline); !sent.ok()) {
    return wrap(exchanging, sent.error());
  }
  // Whatever does not open as the reply to this very query is not ours: skipped, and waiting
  // goes on until the deadline.
  auto reply = receiveUntilTaken<dns::Message>(
      channel, deadline, [&](std::span<const uint8_t> packet) -> Verdict<dns::Message> {
        auto opened = session_->open(packet, sealed.nonce);
        if (!opened.ok()) return {std::nullopt, opened.error().message()};
        auto message = dns::unpack(*opened, options_.unpack);
        if (message.ok() && message->Id != id) return {Error("dns: id mismatch"), {}};
        return {std::move(message), {}};
      });
  if (!reply.ok()) return wrap(exchanging, reply.error());
  return reply;
}

Result<dns::Message> DnsCryptClient::exchange(const dns::Message& query) {
  auto endpoints = resolverEndpoints(address_, options_.timeout);
  if (!endpoints.ok()) return endpoints.error();
  const SteadyTime deadline = plainExchangeDeadline(options_.timeout);
  const DialLimit limit = dialLimitWithin(options_.timeout, deadline);

  // One UDP socket carries the certificate query and the sealed query alike.
  auto udp = dial(SocketKind::Udp, *endpoints, limit);
  if (!udp.ok()) return wrap("dialing " + address_.hostPort() + " over udp", udp.error());
  if (!session_) {
    auto started = startSession(*endpoints, udp->get(), deadline);
    if (!started.ok()) return started.error();
    session_.emplace(std::move(*started));
  }
  auto packed = dns::pack(query);
  if (!packed.ok()) return wrap("packing message", packed.error());

  DnsCryptChannel overUdp(udp->get());
  auto reply = exchangeOver(overUdp, *packed, query.Id, deadline);
  if (!reply.ok() || !reply->Truncated) return reply;
  // The resolver found the padded query too short for its reply: later queries are longer.
  minQueryLength_ = std::min(minQueryLength_ + kDnsCryptBlock, kDnsCryptMaxQueryLength);
  auto tcp = dial(SocketKind::Tcp, *endpoints, limit);
  if (!tcp.ok()) return wrap("dialing " + address_.hostPort() + " over tcp", tcp.error());
  TcpStream stream(std::move(*tcp));
  DnsCryptChannel overTcp(stream);
  return exchangeOver(overTcp, *packed, query.Id, deadline);
}

}  // namespace tamsevo
