// A byte stream in memory for tests: reads hand out a script's octets a few at a time, then the
// end of the stream or, when the script keeps the stream open, a time-out; writes are recorded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tamsevo/query/transport/net/byte_stream.h"

namespace tamsevo {

class MemoryStream final : public ByteStream {
 public:
  MemoryStream(std::vector<uint8_t> incoming, size_t chunk, bool endsAfter)
      : incoming_(std::move(incoming)), chunk_(chunk), endsAfter_(endsAfter) {}

  Status writeAll(std::span<const uint8_t> data, SteadyTime) override {
    written.insert(written.end(), data.begin(), data.end());
    ++writes;
    return {};
  }
  Result<size_t> readSome(std::span<uint8_t> buf, SteadyTime) override {
    ++reads;
    if (at_ == incoming_.size()) {
      if (!endsAfter_) return Error("read: i/o timeout", true);
      closedByPeer_ = true;
      return size_t{0};
    }
    const size_t n = std::min({chunk_, buf.size(), incoming_.size() - at_});
    std::copy_n(incoming_.begin() + static_cast<ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    return n;
  }
  bool readable() override { return at_ < incoming_.size() || endsAfter_; }
  bool closedByPeer() const override { return closedByPeer_; }
  void close() override {}
  Error endedEarly(bool partway) const override {
    return Error(partway ? "unexpected EOF" : "EOF");
  }

  std::vector<uint8_t> written;
  size_t writes = 0;
  size_t reads = 0;

 private:
  std::vector<uint8_t> incoming_;
  size_t at_ = 0;
  size_t chunk_;
  bool endsAfter_;
  bool closedByPeer_ = false;
};

}  // namespace tamsevo
