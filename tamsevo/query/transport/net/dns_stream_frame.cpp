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

void FrameReader::append(std::span<const uint8_t> data) {
  // What was taken goes before the buffer grows: it holds at most one message and a part.
  if (at_ > 0 && at_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
}

std::optional<std::span<const uint8_t>> FrameReader::next() {
  const size_t left = buffer_.size() - at_;
  if (left < 2) return std::nullopt;
  const std::span<const uint8_t> rest(buffer_.data() + at_, left);
  const size_t length = prefixedLength(rest.first<2>());
  if (left < 2 + length) return std::nullopt;
  at_ += 2 + length;
  return rest.subspan(2, length);
}

bool FrameReader::partway() const {
  // The prefix whole and nothing of the message yet reads as an end before the message.
  const size_t left = buffer_.size() - at_;
  return left == 1 || left > 2;
}

}  // namespace tamsevo
