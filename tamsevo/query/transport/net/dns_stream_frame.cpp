#include "tamsevo/query/transport/net/dns_stream_frame.h"

#include <string>

namespace tamsevo {

Status checkStreamLength(size_t octets) {
  constexpr size_t kMaxFramed = 0xFFFF;
  if (octets <= kMaxFramed) return {};
  return Error("message of " + std::to_string(octets) +
               " octets is too long for a stream (at most " + std::to_string(kMaxFramed) + ")");
}

Result<std::vector<uint8_t>> lengthPrefixed(std::span<const uint8_t> message) {
  if (Status fits = checkStreamLength(message.size()); !fits.ok()) return fits.error();
  std::vector<uint8_t> frame;
  frame.reserve(2 + message.size());
  frame.push_back(static_cast<uint8_t>(message.size() >> 8));
  frame.push_back(static_cast<uint8_t>(message.size() & 0xFF));
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

Status writeFrame(ByteStream& stream, std::span<const uint8_t> message, SteadyTime deadline) {
  // One write, so that prefix and message leave in one segment (over TLS, one record).
  auto frame = lengthPrefixed(message);
  if (!frame.ok()) return frame.error();
  return stream.writeAll(*frame, deadline);
}

Result<std::vector<uint8_t>> readFrame(ByteStream& stream, SteadyTime deadline, bool* replyBegan) {
  uint8_t prefix[2];
  if (Status got = readExactly(stream, prefix, deadline); !got.ok()) return got.error();
  if (replyBegan != nullptr) *replyBegan = true;
  std::vector<uint8_t> message(prefixedLength(prefix));
  if (Status got = readExactly(stream, message, deadline); !got.ok()) return got.error();
  return message;
}

}  // namespace tamsevo
