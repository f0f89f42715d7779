// Reading and writing DNS wire data: a bounds-checked read cursor with a sticky error, and a
// growing big-endian writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsevo::dns {

// A read cursor over one whole message. Every read is checked against the current limit; the
// first fault is kept, and from then on every read yields zero or nothing, so a caller may read
// a run of fields and check ok() once at the end.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> message)
      : message_(message), limit_(message.size()) {}

  // A client-subnet option whose scope prefix length is longer than its family's address is kept
  // as it came, rather than failing the message: a caller that reports such scopes sets it.
  bool keepScopeBeyondFamily = false;

  // Big-endian numbers of 1, 2, 4, 6 and 8 octets; 0 once a fault is recorded.
  uint8_t u8();
  uint16_t u16();  // see u8
  uint32_t u32();  // see u8
  uint64_t u48();  // see u8
  uint64_t u64();  // see u8
  // The next n octets; empty (and a fault) when fewer remain before the limit.
  std::span<const uint8_t> bytes(size_t n);
  // Every octet up to the limit.
  std::span<const uint8_t> rest();

  // Records the first fault; reason names what was being read ("overflow unpacking uint16").
  void fail(std::string_view reason);
  // True until the first fault.
  bool ok() const { return !failed_; }
  // The reason of the first fault; empty while ok().
  const std::string& reason() const { return reason_; }

  // Offset of the next octet to read, from the start of the message.
  size_t position() const { return position_; }
  // Moves to offset; a fault when it lies past the limit.
  void seek(size_t offset);
  // Octets left before the limit; 0 after a fault.
  size_t remaining() const { return ok() && position_ < limit_ ? limit_ - position_ : 0; }
  // The offset reads may not pass.
  size_t limit() const { return limit_; }
  // Narrows reads to end at offset (clamped to the message); returns the previous limit.
  size_t setLimit(size_t offset);
  // The whole message, for following name compression pointers.
  std::span<const uint8_t> message() const { return message_; }

 private:
  bool take(size_t n, const char* reason);

  std::span<const uint8_t> message_;
  size_t position_ = 0;
  size_t limit_;
  bool failed_ = false;
  std::string reason_;
};

// Appends big-endian numbers and octets to a buffer.
class WireWriter {
 public:
  // Room for a typical message up front, so that it is not moved as it grows.
  WireWriter() { out_.reserve(kTypicalMessage); }
  // Writes into `buffer`, emptied first; its room is kept.
  explicit WireWriter(std::vector<uint8_t> buffer) : out_(std::move(buffer)) {
    out_.clear();
    out_.reserve(kTypicalMessage);
  }

  // Appends one octet, or a 2- or 4-octet big-endian number.
  void u8(uint8_t value) { out_.push_back(value); }
  void u16(uint16_t value);  // see u8
  void u32(uint32_t value);  // see u8
  // Appends octets unchanged.
  void bytes(std::span<const uint8_t> data) { out_.insert(out_.end(), data.begin(), data.end()); }
  // Overwrites two octets already written at offset.
  void patchU16(size_t offset, uint16_t value);

  // Octets written so far.
  size_t size() const { return out_.size(); }
  // Hands over the written octets, leaving the writer empty.
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  static constexpr size_t kTypicalMessage = 512;
  std::vector<uint8_t> out_;
};

}  // namespace tamsevo::dns
