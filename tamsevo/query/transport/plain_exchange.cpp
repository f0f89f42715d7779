#include "tamsevo/query/transport/plain_exchange.h"

#include <algorithm>
#include <cassert>
#include <string_view>
#include <utility>

#include "tamsevo/log/quote.h"
#include "tamsevo/query/message/dns_names.h"
#include "tamsevo/query/transport/net/dns_stream_frame.h"
#include "tamsevo/query/transport/net/tcp_stream.h"
#include "tamsevo/query/transport/net/time_limits.h"
#include "tamsevo/query/transport/resolver_target.h"

namespace tamsevo {
namespace {

constexpr size_t kMinUdpBuffer = 512;
// Datagrams read per readable(): a flood of stray ones cannot hold the loop that drives it.
constexpr int kMostDatagramsAtOnce = 64;
// Datagrams a shared socket reads in one call, and calls per receive(), for the same reason.
constexpr size_t kSharedBatch = 64;
constexpr int kMostSharedBatches = 4;
constexpr size_t kMessageIds = 65536;

uint16_t wireId(std::span<const uint8_t> wire) {
  return static_cast<uint16_t>(wire[0] << 8 | wire[1]);
}

// What a skipped datagram was, for a notice.
std::string skippedDatagram(std::span<const uint8_t> datagram) {
  std::string what = "a datagram of " + std::to_string(datagram.size()) + " octets with ID " +
                     std::to_string(wireId(datagram));
  if (!dns::unpack(datagram).ok()) what += " that is no DNS message";
  return what;
}

// What one round trip over TCP gave: a reply, or an error and whether it was the network's.
struct TcpOutcome {
  std::optional<dns::Message> reply;
  std::optional<Error> error;
  bool networkError = false;
};

// Sends the packed query behind its length prefix and reads the reply, which must carry the
// query's ID, within the plain exchange's time limit.
TcpOutcome roundTripOverTcp(UniqueSocket socket, std::span<const uint8_t> packed, uint16_t id,
                            const ResolverOptions& options) {
  const SteadyTime deadline = plainExchangeDeadline(options.timeout);
  TcpStream stream(std::move(socket));
  if (Status sent = writeFrame(stream, packed, deadline); !sent.ok()) {
    return {std::nullopt, sent.error(), true};
  }
  auto wire = readFrame(stream, deadline);
  if (!wire.ok()) return {std::nullopt, wire.error(), true};
  auto reply = dns::unpack(*wire, options.unpack);
  if (!reply.ok()) return {std::nullopt, reply.error(), false};
  if (reply->Id != id) return {std::nullopt, Error("dns: id mismatch"), false};
  return {std::move(*reply), std::nullopt, false};
}

}  // namespace

Status checkQuestion(const dns::Message& query, const dns::Message& reply) {
  const std::string_view bad = "bad question section";
  if (reply.Question.size() != 1) {
    return Error(std::string(bad) + ": only 1 question allowed; got " +
                 std::to_string(reply.Question.size()));
  }
  const dns::Question& asked = query.Question.front();
  const dns::Question& answered = reply.Question.front();
  if (answered.Qtype != asked.Qtype) {
    return Error(std::string(bad) + ": mismatched type " + dns::typeText(answered.Qtype));
  }
  if (!dns::equalNames(answered.Name, asked.Name)) {
    return Error(std::string(bad) + ": mismatched name " + quote(answered.Name));
  }
  return {};
}

PlainExchange::PlainExchange(PlainTarget& target, bool keepSocket)
    : target_(target), keepSocket_(keepSocket) {}

PlainExchange::~PlainExchange() {
  if (onShared_) target_.shared->leave(*this);
}

Error PlainExchange::noted(Error error, const char* proto) const {
  return noteTimeout(target_.options.notices, std::move(error), target_.address.display(), proto);
}

Error PlainExchange::exchanging(const char* proto, const Error& error) const {
  return wrap("exchanging with " + target_.address.display() + " over " + proto, error);
}

Result<const std::vector<SocketAddress>*> PlainExchange::endpoints() {
  std::optional<Result<std::vector<SocketAddress>>>& found =
      keepSocket_ ? target_.keptEndpoints : ownEndpoints_;
  if (!keepSocket_ || !found) found = resolverEndpoints(target_.address, target_.options.timeout);
  if (!found->ok()) return found->error();
  return &found->value();
}

void PlainExchange::begin(const dns::Message& query) {
  assert(stage_ == Stage::Idle && "an exchange begins once it is finished");
  query_ = &query;
  sentAgain_ = false;
  error_.reset();
  const bool tcpOnly = target_.address.kind == TransportKind::PlainTcp;
  auto found = endpoints();
  if (!found.ok()) {
    end(noted(found.error(), tcpOnly ? "tcp" : "udp"));
    return;
  }
  endpoints_ = *found;
  // Packed once for every socket of this exchange; a failure shows once a socket is open.
  packError_.reset();
  if (Status packed = dns::pack(query, packed_); !packed.ok()) packError_ = packed.error();
  if (tcpOnly) {
    stage_ = Stage::OverTcp;
    return;
  }
  const size_t bufferSize = std::max<size_t>(kMinUdpBuffer, dns::udpPayloadSize(query));
  if (bufferSize > bufferSize_) {
    buffer_ = std::make_unique_for_overwrite<uint8_t[]>(bufferSize);
    bufferSize_ = bufferSize;
  }
  receiveSize_ = bufferSize;
  sendUdp();
}

void PlainExchange::sendUdp() {
  if (keepSocket_ && !sentAgain_) {
    if (!target_.shared) target_.shared = std::make_unique<SharedUdpSocket>(target_);
    if (Status opened = target_.shared->open(*endpoints_); !opened.ok()) {
      end(noted(wrap("dialing " + target_.address.hostPort() + " over udp", opened.error()), "udp"));
      return;
    }
    if (packError_) {
      end(exchanging("udp", *packError_));
      return;
    }
    if (target_.shared->join(*this, query_->Id, receiveSize_)) {
      stage_ = Stage::AwaitingUdp;
      deadline_ = plainExchangeDeadline(target_.options.timeout);
      onShared_ = true;
      queued_ = true;
      return;
    }
    // Another exchange there waits for a reply with this ID: this one goes on a socket of its
    // own, which the next line dials.
  }
  if (!socket_) {
    auto fd = dial(SocketKind::Udp, *endpoints_, dialLimit(target_.options.timeout));
    if (!fd.ok()) {
      const std::string what =
          "dialing " + target_.address.hostPort() + " over udp" + (sentAgain_ ? " again" : "");
      end(noted(wrap(what, fd.error()), "udp"));
      return;
    }
    socket_ = std::move(*fd);
  }
  if (packError_) {
    end(exchanging("udp", *packError_));
    return;
  }
  stage_ = Stage::AwaitingUdp;
  deadline_ = plainExchangeDeadline(target_.options.timeout);
  if (Status sent = writeSocket(socket_.get(), SocketKind::Udp, packed_, deadline_); !sent.ok()) {
    udpFailed(sent.error());
  }
}

void PlainExchange::udpFailed(const Error& error) {
  // A socket that failed is not kept.
  (void)socket_.reset();
  if (!sentAgain_) {
    sentAgain_ = true;
    sendUdp();
    return;
  }
  end(noted(exchanging("udp", error), "udp"));
}

std::optional<ExchangeWait> PlainExchange::waitingFor() const {
  if (stage_ != Stage::AwaitingUdp) return std::nullopt;
  if (onShared_) {
    return ExchangeWait{target_.shared->handle(), deadline_,
                        queued_ ? target_.shared.get() : nullptr};
  }
  return ExchangeWait{socket_.get(), deadline_};
}

void PlainExchange::readable() {
  if (stage_ != Stage::AwaitingUdp) return;
  if (onShared_) {
    target_.shared->receive();
    return;
  }
  for (int i = 0; i < kMostDatagramsAtOnce; ++i) {
    auto n = receiveNow(socket_.get(), SocketKind::Udp, {buffer_.get(), receiveSize_});
    if (!n.ok()) {
      udpFailed(n.error());
      return;
    }
    if (!*n) return;
    std::span<const uint8_t> datagram(buffer_.get(), **n);
    // Datagrams that carry another ID may answer earlier queries: they are skipped.
    if (datagram.size() >= 2 && wireId(datagram) != query_->Id) {
      noteSkipped(target_.options.notices, target_.address.display(), "udp",
                  skippedDatagram(datagram));
      continue;
    }
    takeDatagram(datagram);
    return;
  }
}

void PlainExchange::expired() {
  if (stage_ != Stage::AwaitingUdp) return;
  const SocketHandle socket = onShared_ ? target_.shared->handle() : socket_.get();
  const Error timeout =
      socketIoError("read", socket, SocketKind::Udp, Error("i/o timeout", true));
  if (onShared_) {
    target_.shared->leave(*this);
    onShared_ = false;
  }
  udpFailed(timeout);
}

void PlainExchange::sharedFailed(const Error& error) {
  onShared_ = false;
  queued_ = false;
  udpFailed(error);
}

void PlainExchange::takeShared(std::span<const uint8_t> datagram) {
  onShared_ = false;
  queued_ = false;
  // As a socket of its own would read it: cut to the query's receive size.
  takeDatagram(datagram.first(std::min(datagram.size(), receiveSize_)));
}

void PlainExchange::takeDatagram(std::span<const uint8_t> datagram) {
  Status unpacked = dns::unpack(datagram, reply_, target_.options.unpack);
  leaveUdp();
  if (!unpacked.ok()) {
    end(exchanging("udp", unpacked.error()));
    return;
  }
  if (reply_.Truncated || !checkQuestion(*query_, reply_).ok()) {
    stage_ = Stage::OverTcp;
    return;
  }
  replied();
}

void PlainExchange::leaveUdp() {
  // The exchange's own socket closes here, before a fall-back dials over TCP; only the shared
  // one is kept.
  (void)socket_.reset();
}

void PlainExchange::end(Error error) {
  leaveUdp();
  error_ = std::move(error);
  stage_ = Stage::Over;
}

void PlainExchange::replied() {
  leaveUdp();
  stage_ = Stage::Over;
}

Result<dns::Message> PlainExchange::finish() {
  dns::Message reply;
  if (Status outcome = finishInto(reply); !outcome.ok()) return outcome.error();
  return reply;
}

Status PlainExchange::finishInto(dns::Message& reply) {
  // Bounded by the deadlines of at most two sockets.
  while (stage_ == Stage::AwaitingUdp) {
    if (queued_) {
      target_.shared->flush();
      continue;
    }
    const SocketHandle socket = onShared_ ? target_.shared->handle() : socket_.get();
    auto ready = waitReady(socket, Readiness::Readable, deadline_);
    if (!ready.ok()) {
      udpFailed(ready.error());
    } else if (*ready) {
      readable();
    } else {
      expired();
    }
  }
  if (stage_ == Stage::OverTcp) {
    Result<dns::Message> overTcp = exchangeOverTcp();
    if (overTcp.ok()) {
      reply_ = std::move(*overTcp);
      replied();
    } else {
      end(overTcp.error());
    }
  }
  assert(stage_ == Stage::Over && "a finished exchange has its outcome");
  stage_ = Stage::Idle;
  if (error_) {
    Error error = std::move(*error_);
    error_.reset();
    return error;
  }
  std::swap(reply, reply_);
  return {};
}

Result<dns::Message> PlainExchange::exchangeOverTcp() {
  const std::string dialing = "dialing " + target_.address.hostPort() + " over tcp";
  // The length prefix cannot describe more than 65,535 octets: such a message fails before a
  // connection is even made.
  if (!packError_) {
    if (Status fits = checkStreamLength(packed_.size()); !fits.ok())
      return exchanging("tcp", fits.error());
  }
  auto fd = dial(SocketKind::Tcp, *endpoints_, dialLimit(target_.options.timeout));
  if (!fd.ok()) return noted(wrap(dialing, fd.error()), "tcp");
  if (packError_) return exchanging("tcp", *packError_);
  TcpOutcome outcome = roundTripOverTcp(std::move(*fd), packed_, query_->Id, target_.options);
  if (outcome.networkError) {
    // One new connection after a network failure, a time-out included.
    auto again = dial(SocketKind::Tcp, *endpoints_, dialLimit(target_.options.timeout));
    if (!again.ok()) return noted(wrap(dialing + " again", again.error()), "tcp");
    outcome = roundTripOverTcp(std::move(*again), packed_, query_->Id, target_.options);
  }
  if (outcome.error) return noted(exchanging("tcp", *outcome.error), "tcp");
  if (Status checked = checkQuestion(*query_, *outcome.reply); !checked.ok())
    return checked.error();
  return std::move(*outcome.reply);
}

}  // namespace tamsevo

namespace tamsevo {

SharedUdpSocket::~SharedUdpSocket() {
  assert(queue_.empty() && "the exchanges go before the socket they share");
}

Status SharedUdpSocket::open(const std::vector<SocketAddress>& endpoints) {
  if (socket_) return {};
  auto fd = dial(SocketKind::Udp, endpoints, dialLimit(target_.options.timeout));
  if (!fd.ok()) return fd.error();
  socket_ = std::move(*fd);
  return {};
}

bool SharedUdpSocket::join(PlainExchange& exchange, uint16_t id, size_t receiveSize) {
  if (byId_.empty()) byId_.assign(kMessageIds, nullptr);
  if (byId_[id] != nullptr) return false;
  byId_[id] = &exchange;
  exchange.sharedId_ = id;
  queue_.push_back(&exchange);
  if (receiveSize > bufferSize_) {
    bufferSize_ = receiveSize;
    buffer_.resize(bufferSize_ * kSharedBatch);
    buffers_.clear();
    for (size_t i = 0; i < kSharedBatch; ++i)
      buffers_.emplace_back(buffer_.data() + i * bufferSize_, bufferSize_);
    lengths_.assign(kSharedBatch, 0);
  }
  return true;
}

void SharedUdpSocket::leave(PlainExchange& exchange) {
  if (!byId_.empty() && byId_[exchange.sharedId_] == &exchange) byId_[exchange.sharedId_] = nullptr;
  std::erase(queue_, &exchange);
}

void SharedUdpSocket::flush() {
  size_t done = 0;
  // Each round sends at least one query or ends in failAll, which empties the queue.
  while (done < queue_.size()) {
    sending_.clear();
    for (size_t i = done; i < queue_.size(); ++i) sending_.push_back(queue_[i]->packed());
    const DatagramBatch batch = sendDatagrams(socket_.get(), sending_);
    if (batch.kind == SocketIo::Kind::Failed) {
      failAll(socketIoError("write", socket_.get(), SocketKind::Udp,
                            socketError("", batch.error)));
      return;
    }
    if (batch.kind == SocketIo::Kind::WouldBlock) {
      // The socket's send buffer is full: wait for room until the oldest query's deadline.
      auto ready = waitReady(socket_.get(), Readiness::Writable, queue_[done]->deadline_);
      if (ready.ok() && *ready) continue;
      failAll(ready.ok() ? socketIoError("write", socket_.get(), SocketKind::Udp,
                                         Error("i/o timeout", true))
                         : ready.error());
      return;
    }
    for (size_t i = 0; i < batch.count; ++i) queue_[done + i]->sharedSent();
    done += batch.count;
  }
  queue_.clear();
}

void SharedUdpSocket::receive() {
  for (int round = 0; round < kMostSharedBatches; ++round) {
    const DatagramBatch batch = receiveDatagrams(socket_.get(), buffers_, lengths_);
    if (batch.kind == SocketIo::Kind::WouldBlock) return;
    if (batch.kind == SocketIo::Kind::Failed) {
      failAll(socketIoError("read", socket_.get(), SocketKind::Udp, socketError("", batch.error)));
      return;
    }
    for (size_t i = 0; i < batch.count; ++i) {
      std::span<const uint8_t> datagram(buffers_[i].data(), lengths_[i]);
      PlainExchange* exchange = datagram.size() >= 2 ? byId_[wireId(datagram)] : nullptr;
      if (exchange == nullptr || exchange->queued_) {
        // A late reply to an earlier query, or none to a query of ours.
        noteSkipped(target_.options.notices, target_.address.display(), "udp",
                    skippedDatagram(datagram));
        continue;
      }
      byId_[wireId(datagram)] = nullptr;
      exchange->takeShared(datagram);
    }
    if (batch.count < buffers_.size()) return;
  }
}

void SharedUdpSocket::failAll(const Error& error) {
  (void)socket_.reset();
  std::vector<PlainExchange*> waiting;
  for (PlainExchange*& exchange : byId_) {
    if (exchange == nullptr) continue;
    waiting.push_back(exchange);
    exchange = nullptr;
  }
  queue_.clear();
  // Each goes on to its second try, on a socket of its own; the next query dials this one anew.
  for (PlainExchange* exchange : waiting) exchange->sharedFailed(error);
}

}  // namespace tamsevo
