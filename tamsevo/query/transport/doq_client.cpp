/*
 * Runs one DNS query at a time over a kept QUIC connection. exchange() packs the query, dials if
 * there is no usable connection, and lets roundTrip() wait for the reply. The connection reports
 * stream events through the callbacks at the end, which update stream_, the state of the one
 * current query; those that carry a stream number ignore any other stream.
 */
#include "tamsevo/query/transport/doq_client.h"

#include "tamsevo/query/transport/net/time_limits.h"

namespace tamsevo {

DoqClient::DoqClient(ResolverAddress address, ResolverOptions options)
    : address_(std::move(address)),
      options_(std::move(options)),
      resumption_(std::make_shared<QuicResumption>()) {}

DoqClient::~DoqClient() = default;

void DoqClient::dropConnection(uint64_t code) {
  if (!connection_) return;
  closeDoq(*connection_, code);
  connection_.reset();
}

// Needs connection_ to be set. Opening the stream replaces stream_, so nothing of the previous
// query remains in it.
Result<dns::Message> DoqClient::roundTrip(std::span<const uint8_t> packed, SteadyTime deadline,
                                          bool& handshaking) {
  QuicConnection& connection = *connection_;
  Status done = connection.request(
      [&]() -> Status {
        auto stream = DoqStream::open(connection, packed);
        if (!stream.ok()) return stream.error();
        stream_ = std::move(*stream);
        return {};
      },
      // The reply stream is over once the server ended it, reset it, or sent more than any reply.
      [this] { return stream_.over(); }, deadline, &handshaking);
  if (!done.ok()) return done.error();
  return stream_.reply(connection.alpn(), options_.unpack);
}

Result<dns::Message> DoqClient::exchange(const dns::Message& query) {
  auto packed = doqPackedQuery(query, address_);
  if (!packed.ok()) return packed.error();

  // Fixed before dialing, so time spent making a connection counts against the same limit.
  const SteadyTime deadline = quicExchangeDeadline(options_.timeout);
  // A connection that broke since the last query is replaced here instead of failing this one.
  if (connection_ && connection_->broken()) dropConnection(kDoqNoError);
  if (!connection_) {
    auto made = dialDoq(address_, options_, resumption_, *this);
    if (!made.ok()) return doqNoted(address_, options_, made.error());
    connection_ = std::move(*made);
  }
  // Starts as true so that a failure is put down to the handshake until request() says otherwise.
  bool handshaking = true;
  auto reply = roundTrip(*packed, deadline, handshaking);
  if (!reply.ok()) {
    // The next exchange starts on a new connection.
    const bool malformed = !reply.error().isTimeout() && !connection_->broken();
    // A timeout or a broken connection closes without an error code; any other failure on a live
    // connection, such as a reply that cannot be unpacked, closes as a protocol error.
    dropConnection(malformed ? kDoqProtocolError : kDoqNoError);
    return doqNoted(address_, options_, doqStepError(address_, handshaking, reply.error()));
  }
  reply->Id = query.Id;
  return reply;
}

// The connection is released even when closing it fails, so a second call succeeds and a later
// exchange() dials anew.
Status DoqClient::close() {
  if (!connection_) return {};
  Status closed = connection_->close(kDoqNoError);
  connection_.reset();
  return closed;
}

Result<size_t> DoqClient::received(int64_t stream, std::span<const uint8_t> data, bool fin) {
  if (stream == stream_.id) stream_.received(data, fin);
  // All octets are reported as taken, even those of a stream that is no longer current and whose
  // data is dropped.
  return data.size();
}

Status DoqClient::reset(int64_t stream, uint64_t code) {
  if (stream == stream_.id) stream_.resetByPeer(code);
  return {};
}

Result<QuicOutgoing> DoqClient::outgoing() {
  return stream_.outgoing();
}

Status DoqClient::accepted(int64_t stream, size_t octets) {
  if (stream == stream_.id) stream_.accepted(octets);
  return {};
}

void DoqClient::blocked(int64_t stream) {
  if (stream == stream_.id) stream_.blocked = true;
}

Status DoqClient::unblocked(int64_t stream) {
  if (stream == stream_.id) stream_.blocked = false;
  return {};
}

// Discards the stream's number and all its progress, so later events for the old number no longer
// match.
void DoqClient::earlyDataRejected() {
  stream_ = DoqStream{};
}

}  // namespace tamsevo
