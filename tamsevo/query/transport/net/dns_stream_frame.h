// DNS messages on a byte stream (RFC 1035, section 4.2.2; RFC 7858; DNSCrypt over TCP): each
// behind a two-octet length prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/query/transport/net/byte_stream.h"

namespace tamsevo {

// Fails for a message longer than a two-octet length prefix can describe (65,535 octets), which
// therefore cannot go over a stream (TCP, TLS, QUIC): "message of %d octets is too long for a
// stream (at most 65535)".
Status checkStreamLength(size_t octets);

// The message behind its length prefix; the error of checkStreamLength for one too long.
Result<std::vector<uint8_t>> lengthPrefixed(std::span<const uint8_t> message);

// The length a two-octet prefix announces.
inline size_t prefixedLength(std::span<const uint8_t, 2> prefix) {
  return static_cast<size_t>(prefix[0]) << 8 | prefix[1];
}

// Sends the message behind its length prefix in one write before the deadline.
Status writeFrame(ByteStream& stream, std::span<const uint8_t> message, SteadyTime deadline);

// Reads one length-prefixed message before the deadline. replyBegan, when given, is set once
// the prefix has arrived.
Result<std::vector<uint8_t>> readFrame(ByteStream& stream, SteadyTime deadline,
                                       bool* replyBegan = nullptr);

// Length-prefixed messages cut out of a stream as its octets arrive, for a reader that never
// waits for a whole message (many replies in flight on one connection).
class FrameReader {
 public:
  // Appends octets read from the stream.
  void append(std::span<const uint8_t> data);
  // The next whole message, valid until the next call; nothing until one is whole.
  std::optional<std::span<const uint8_t>> next();
  // Whether the stream, ending now, ends part-way as readFrame tells it: inside the length prefix
  // or inside the message after it.
  bool partway() const;

 private:
  std::vector<uint8_t> buffer_;
  size_t at_ = 0;  // buffer_[at_, size) not taken yet
};

}  // namespace tamsevo
