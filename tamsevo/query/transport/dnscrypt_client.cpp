#include "tamsevo/query/transport/dnscrypt_client.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

#include "tamsevo/query/message/query_builder.h"

namespace tamsevo {
namespace {

using std::chrono::steady_clock;

constexpr size_t kMaxMessage = 65535;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kClassIn = 1;
// The whole exchange's limit when the time-out is 0, as for plain DNS.
constexpr auto kZeroTimeoutLimit = std::chrono::seconds(2);

const char* networkName(int type) {
  return type == SOCK_DGRAM ? "udp" : "tcp";
}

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
               error.isTimeout());
}

// Receives datagrams (UDP) or length-prefixed messages (TCP) until `judge` takes one or the
// deadline passes or the stream ends.
template <typename T, typename Judge>
Result<T> receiveUntilTaken(int fd, int type, SteadyTime deadline, Judge judge) {
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kMaxMessage);
  size_t skipped = 0;
  std::string lastReason;
  for (;;) {
    size_t length = 0;
    if (type == SOCK_DGRAM) {
      auto n = receiveSome(fd, type, {buffer.get(), kMaxMessage}, deadline);
      if (!n.ok()) return withSkipped(n.error(), skipped, lastReason);
      length = *n;
    } else {
      uint8_t prefix[2];
      if (Status got = receiveExactly(fd, prefix, deadline); !got.ok()) {
        return withSkipped(got.error(), skipped, lastReason);
      }
      length = static_cast<size_t>(prefix[0] << 8 | prefix[1]);
      if (Status got = receiveExactly(fd, {buffer.get(), length}, deadline); !got.ok()) {
        return withSkipped(got.error(), skipped, lastReason);
      }
    }
    Verdict<T> verdict = judge(std::span<const uint8_t>(buffer.get(), length));
    if (verdict.taken) return std::move(*verdict.taken);
    ++skipped;
    lastReason = std::move(verdict.skipped);
  }
}

// The provider's certificates: one unencrypted TXT query on a connected UDP or TCP socket.
Result<dns::Message> askCertificates(int type, int fd, const dns::Message& query,
                                     SteadyTime deadline) {
  auto wire = dns::pack(query);
  if (!wire.ok()) return wrap("packing message", wire.error());
  if (type == SOCK_STREAM) wire = streamFrame(*wire);
  if (!wire.ok()) return wire.error();
  if (Status sent = sendAll(fd, type, *wire, deadline); !sent.ok()) return sent.error();
  return receiveUntilTaken<dns::Message>(
      fd, type, deadline, [&](std::span<const uint8_t> message) -> Verdict<dns::Message> {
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
                                                    int udp, SteadyTime deadline) {
  dns::Message query;
  query.Id = randomId();
  query.Question.push_back({fullyQualified(address_.providerName), kTypeTxt, kClassIn});
  const std::string outer = "fetching dnscrypt certificate " + query.Question.front().Name +
                            " from " + address_.hostPort();

  // UDP gets half of the time left, so that TCP still has the other half after a silent UDP.
  const SteadyTime now = steady_clock::now();
  auto reply = askCertificates(SOCK_DGRAM, udp, query, now + (deadline - now) / 2);
  if (!reply.ok() || reply->Truncated) {
    auto tcp = dial(SOCK_STREAM, endpoints, {DialLimit::Kind::Deadline, deadline});
    auto overTcp = tcp.ok() ? askCertificates(SOCK_STREAM, tcp->get(), query, deadline)
                            : Result<dns::Message>(wrap("dialing", tcp.error()));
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

Result<dns::Message> DnsCryptClient::exchangeOver(int type, int fd, std::span<const uint8_t> packed,
                                                  uint16_t id, SteadyTime deadline) {
  const std::string via = std::string(" over ") + networkName(type);
  const size_t padded = type == SOCK_DGRAM ? dnsCryptUdpPaddedLength(packed.size(), minQueryLength_)
                                           : dnsCryptTcpPaddedLength(packed.size());
  DnsCryptSealedQuery sealed = session_->seal(packed, padded);
  const std::string exchanging = "exchanging with " + address_.display() + via;
  if (type == SOCK_STREAM) {
    // A packet longer than a length prefix can describe fails before anything is sent.
    auto frame = streamFrame(sealed.packet);
    if (!frame.ok()) return wrap(exchanging, frame.error());
    sealed.packet = std::move(*frame);
  }
  if (Status sent = sendAll(fd, type, sealed.packet, deadline); !sent.ok()) {
    return wrap(exchanging, sent.error());
  }
  // Whatever does not open as the reply to this very query is not ours: skipped, and waiting
  // goes on until the deadline.
  auto reply = receiveUntilTaken<dns::Message>(
      fd, type, deadline, [&](std::span<const uint8_t> packet) -> Verdict<dns::Message> {
        auto opened = session_->open(packet, sealed.nonce);
        if (!opened.ok()) return {std::nullopt, opened.error().message()};
        auto message = dns::unpack(*opened);
        if (message.ok() && message->Id != id) return {Error("dns: id mismatch"), {}};
        return {std::move(message), {}};
      });
  if (!reply.ok()) return wrap(exchanging, reply.error());
  return reply;
}

Result<dns::Message> DnsCryptClient::exchange(const dns::Message& query) {
  auto endpoints = resolverEndpoints(address_, options_.timeout);
  if (!endpoints.ok()) return endpoints.error();
  // A limit beyond what the clock can hold never expires.
  const SteadyTime deadline = deadlineAfter(
      options_.timeout > 0 ? std::chrono::seconds(options_.timeout) : kZeroTimeoutLimit);
  // A negative time-out has run out before the first socket.
  const DialLimit dialLimit = options_.timeout < 0 ? DialLimit::fromTimeout(options_.timeout)
                                                   : DialLimit{DialLimit::Kind::Deadline, deadline};

  // One UDP socket carries the certificate query and the sealed query alike.
  auto udp = dial(SOCK_DGRAM, *endpoints, dialLimit);
  if (!udp.ok()) return wrap("dialing " + address_.hostPort() + " over udp", udp.error());
  if (!session_) {
    auto started = startSession(*endpoints, udp->get(), deadline);
    if (!started.ok()) return started.error();
    session_.emplace(std::move(*started));
  }
  auto packed = dns::pack(query);
  if (!packed.ok()) return wrap("packing message", packed.error());

  auto reply = exchangeOver(SOCK_DGRAM, udp->get(), *packed, query.Id, deadline);
  if (!reply.ok() || !reply->Truncated) return reply;
  // The resolver found the padded query too short for its reply: later queries are longer.
  minQueryLength_ = std::min(minQueryLength_ + kDnsCryptBlock, kDnsCryptMaxQueryLength);
  auto tcp = dial(SOCK_STREAM, *endpoints, dialLimit);
  if (!tcp.ok()) return wrap("dialing " + address_.hostPort() + " over tcp", tcp.error());
  return exchangeOver(SOCK_STREAM, tcp->get(), *packed, query.Id, deadline);
}

}  // namespace tamsevo
