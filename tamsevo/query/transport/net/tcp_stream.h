// A byte stream on a connected non-blocking TCP socket.
#pragma once

#include "tamsevo/platform/socket.h"
#include "tamsevo/query/transport/net/byte_stream.h"

namespace tamsevo {

// Owns the socket; errors name the connection ("read tcp local->remote: ...").
class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(UniqueSocket socket) : socket_(std::move(socket)) {}

  Status writeAll(std::span<const uint8_t> data, SteadyTime deadline) override;
  Result<size_t> readSome(std::span<uint8_t> buf, SteadyTime deadline) override;
  bool readable() override;
  bool closedByPeer() const override { return closedByPeer_; }
  void close() override { (void)socket_.reset(); }
  Error endedEarly(bool partway) const override;

 private:
  UniqueSocket socket_;
  bool closedByPeer_ = false;
};

}  // namespace tamsevo
