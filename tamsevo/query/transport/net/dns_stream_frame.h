// DNS messages on a byte stream (RFC 1035, section 4.2.2; RFC 7858; DNSCrypt over TCP): each
// behind a two-octet length prefix.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace tamsevo
