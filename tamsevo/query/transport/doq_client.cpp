#include "tamsevo/query/transport/doq_client.h"

#include "tamsevo/log/notice.h"
#include "tamsevo/query/transport/net/dns_stream_frame.h"
#include "tamsevo/query/transport/net/time_limits.h"
#include "tamsevo/query/transport/resolver_target.h"

namespace tamsevo {
namespace {

constexpr uint64_t kDoqNoError = 0x0;
constexpr uint64_t kDoqProtocolError = 0x2;

}  // namespace

DoqClient::DoqClient(ResolverAddress address, ResolverOptions options)
    : address_(std::move(address)),
      options_(std::move(options)),
      addressText_(address_.display()),
      resumption_(std::make_shared<QuicResumption>()) {}

DoqClient::~DoqClient() = default;

Error DoqClient::logIfTimeout(Error error) const {
  return noteTimeout(options_.notices, std::move(error), addressText_, "udp");
}

Result<std::unique_ptr<QuicConnection>> DoqClient::connect() {
  auto endpoints = resolverEndpoints(address_, options_.timeout);
  if (!endpoints.ok()) return endpoints.error();
  QuicConnection::Config config;
  config.alpns.assign(std::begin(kDoqAlpns), std::end(kDoqAlpns));
  config.peer = peerIdentity(address_, options_.skipVerify);
  config.resumption = resumption_;
  auto made =
      QuicConnection::dial(*endpoints, dialLimit(options_.timeout), std::move(config), *this);
  if (!made.ok()) return wrap("dialing " + address_.hostPort() + " over udp", made.error());
  return made;
}

void DoqClient::dropConnection(uint64_t code) {
  if (!connection_) return;
  Status closed = connection_->close(code);
  connection_.reset();
  if (!closed.ok())
    logNotice("ERROR", "failed to close the conn", {{"err", closed.error().message()}});
}

Result<dns::Message> DoqClient::roundTrip(std::span<const uint8_t> packed, SteadyTime deadline,
                                          const char*& stage) {
  QuicConnection& connection = *connection_;
  bool inHandshake = true;
  Status done = connection.request(
      [&]() -> Status {
        auto id = connection.openBidiStream();
        if (!id.ok()) return id.error();
        stream_ = Stream{};
        stream_.id = *id;
        const std::string alpn = connection.alpn();
        auto frame = doqQueryFrame(packed, doqFraming(alpn.empty() ? kDoqAlpns[0] : alpn));
        if (!frame.ok()) return frame.error();
        stream_.out = std::move(*frame);
        return {};
      },
      // The reply stream is over once the server ended it, reset it, or sent more than any reply.
      [this] { return stream_.fin || stream_.failed.has_value(); }, deadline, &inHandshake);
  stage = inHandshake ? "handshaking with " : "exchanging with ";
  if (!done.ok()) return done.error();
  if (stream_.failed) return *stream_.failed;
  auto message = doqReplyMessage(stream_.in, doqFraming(connection.alpn()));
  if (!message.ok()) return message.error();
  auto reply = dns::unpack(*message, options_.unpack);
  if (!reply.ok()) return reply.error();
  if (reply->Id != 0) return Error("dns: id mismatch");
  return reply;
}

Result<dns::Message> DoqClient::exchange(const dns::Message& query) {
  // RFC 9250 asks for message ID 0 on the wire; the reply gets the query's back.
  dns::Message asked = query;
  asked.Id = 0;
  auto packed = dns::pack(asked);
  if (!packed.ok()) return wrap("packing message", packed.error());
  // Its length prefix cannot describe a longer message: it fails before anything is sent.
  if (Status fits = checkStreamLength(packed->size()); !fits.ok()) {
    return wrap("exchanging with " + addressText_, fits.error());
  }

  const SteadyTime deadline = quicExchangeDeadline(options_.timeout);
  if (connection_ && connection_->broken()) dropConnection(kDoqNoError);
  if (!connection_) {
    auto made = connect();
    if (!made.ok()) return logIfTimeout(made.error());
    connection_ = std::move(*made);
  }
  const char* stage = "exchanging with ";
  auto reply = roundTrip(*packed, deadline, stage);
  if (!reply.ok()) {
    // The next exchange starts on a new connection.
    const bool malformed = !reply.error().isTimeout() && !connection_->broken();
    dropConnection(malformed ? kDoqProtocolError : kDoqNoError);
    return logIfTimeout(wrap(stage + addressText_, reply.error()));
  }
  reply->Id = query.Id;
  return reply;
}

Status DoqClient::close() {
  if (!connection_) return {};
  Status closed = connection_->close(kDoqNoError);
  connection_.reset();
  return closed;
}

Result<size_t> DoqClient::received(int64_t stream, std::span<const uint8_t> data, bool fin) {
  if (stream != stream_.id || stream_.failed) return data.size();
  if (stream_.in.size() + data.size() > kDoqMaxStream) {
    stream_.failed =
        Error("the reply stream carries more than one message of at most 65535 octets");
    return data.size();
  }
  stream_.in.insert(stream_.in.end(), data.begin(), data.end());
  if (fin) stream_.fin = true;
  return data.size();
}

Status DoqClient::reset(int64_t stream, uint64_t code) {
  if (stream == stream_.id && !stream_.fin && !stream_.failed) {
    stream_.failed = Error("the server reset the stream: " + doqErrorName(code));
  }
  return {};
}

Result<QuicOutgoing> DoqClient::outgoing() {
  QuicOutgoing out;
  if (stream_.id < 0 || stream_.blocked || stream_.finSent) return out;
  out.stream = stream_.id;
  out.fin = true;
  const size_t left = stream_.out.size() - stream_.sent;
  if (left > 0) {
    out.vecs[0] = {stream_.out.data() + stream_.sent, left};
    out.count = 1;
  }
  return out;
}

Status DoqClient::accepted(int64_t stream, size_t octets) {
  if (stream != stream_.id) return {};
  stream_.sent += octets;
  if (stream_.sent == stream_.out.size()) stream_.finSent = true;
  return {};
}

void DoqClient::blocked(int64_t stream) {
  if (stream == stream_.id) stream_.blocked = true;
}

Status DoqClient::unblocked(int64_t stream) {
  if (stream == stream_.id) stream_.blocked = false;
  return {};
}

void DoqClient::earlyDataRejected() {
  stream_ = Stream{};
}

}  // namespace tamsevo
