/*
 * Bounds-checked big-endian reads and writes on octet buffers. Each read asks take() first and
 * moves the position only after it agrees, so a failed read leaves the cursor where it was. The
 * first fault sticks, and later reads and seeks then do nothing.
 */
#include "tamsevo/query/message/wire.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace tamsevo::dns {

// Only checks; the caller advances. The position is compared with the limit first because
// setLimit() can put the limit behind the cursor: at position 12 with limit 10, the unsigned 10 -
// 12 would wrap to a huge count.
bool WireReader::take(size_t n, const char* reason) {
  if (!ok()) return false;
  if (position_ > limit_ || limit_ - position_ < n) {
    fail(reason);
    return false;
  }
  return true;
}

uint8_t WireReader::u8() {
  if (!take(1, "overflow unpacking uint8")) return 0;
  return message_[position_++];
}

uint16_t WireReader::u16() {
  if (!take(2, "overflow unpacking uint16")) return 0;
  uint16_t value = static_cast<uint16_t>(message_[position_] << 8 | message_[position_ + 1]);
  position_ += 2;
  return value;
}

uint32_t WireReader::u32() {
  if (!take(4, "overflow unpacking uint32")) return 0;
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | message_[position_ + i];
  position_ += 4;
  return value;
}

uint64_t WireReader::u48() {
  if (!take(6, "overflow unpacking uint48")) return 0;
  uint64_t value = 0;
  for (size_t i = 0; i < 6; ++i) value = value << 8 | message_[position_ + i];
  position_ += 6;
  return value;
}

uint64_t WireReader::u64() {
  if (!take(8, "overflow unpacking uint64")) return 0;
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = value << 8 | message_[position_ + i];
  position_ += 8;
  return value;
}

std::span<const uint8_t> WireReader::bytes(size_t n) {
  if (!take(n, "overflow unpacking octets")) return {};
  auto data = message_.subspan(position_, n);
  position_ += n;
  return data;
}

// After a fault remaining() is 0 and bytes(0) still refuses, so the result is empty.
std::span<const uint8_t> WireReader::rest() {
  return bytes(remaining());
}

void WireReader::fail(std::string_view reason) {
  if (failed_) return;
  failed_ = true;
  reason_ = reason;
}

// An offset equal to the limit is accepted, leaving nothing to read; moving backwards is allowed
// too.
void WireReader::seek(size_t offset) {
  if (!ok()) return;
  if (offset > limit_) {
    fail("offset past the end of the data");
    return;
  }
  position_ = offset;
}

// Clamps to the message, not to the old limit, so passing the returned value back widens the range
// again.
size_t WireReader::setLimit(size_t offset) {
  return std::exchange(limit_, std::min(offset, message_.size()));
}

void WireWriter::u16(uint16_t value) {
  out_.push_back(static_cast<uint8_t>(value >> 8));
  out_.push_back(static_cast<uint8_t>(value));
}

void WireWriter::u32(uint32_t value) {
  u16(static_cast<uint16_t>(value >> 16));
  u16(static_cast<uint16_t>(value));
}

void WireWriter::patchU16(size_t offset, uint16_t value) {
  assert(offset + 2 <= out_.size() && "patch past the written data");
  out_[offset] = static_cast<uint8_t>(value >> 8);
  out_[offset + 1] = static_cast<uint8_t>(value);
}

}  // namespace tamsevo::dns
