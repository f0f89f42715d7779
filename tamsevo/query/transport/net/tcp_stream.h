// A byte stream on a connected non-blocking TCP socket.
#pragma once

#include <vector>

#include "tamsevo/platform/socket.h"
#include "tamsevo/query/transport/net/driven_stream.h"

namespace tamsevo {

// Owns the socket; errors name the connection ("read tcp local->remote: ...").
class TcpStream final : public DrivenStream {
 public:
  explicit TcpStream(UniqueSocket socket) : socket_(std::move(socket)) {}

  Status writeAll(std::span<const uint8_t> data, SteadyTime deadline) override;
  Result<size_t> readSome(std::span<uint8_t> buf, SteadyTime deadline) override;
  bool readable() override;
  bool closedByPeer() const override { return closedByPeer_; }
  void close() override { (void)socket_.reset(); }
  Error endedEarly(bool partway) const override;

  SocketHandle socket() const override { return socket_.get(); }
  bool wantsWrite() const override { return !out_.empty(); }
  Status flushNow() override;
  Status queue(std::span<const uint8_t> data) override;
  Result<std::optional<size_t>> readNow(std::span<uint8_t> buf) override;
  Error readTimedOut() const override;

 private:
  UniqueSocket socket_;
  bool closedByPeer_ = false;
  std::vector<uint8_t> out_;  // written by writeNow, not yet taken by the socket
};

}  // namespace tamsevo
