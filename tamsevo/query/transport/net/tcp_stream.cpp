#include "tamsevo/query/transport/net/tcp_stream.h"

#include "tamsevo/query/transport/net/socket.h"

namespace tamsevo {

// As for TLS, a write or read that fails other than by time-out finds the peer gone.
Status TcpStream::writeAll(std::span<const uint8_t> data, SteadyTime deadline) {
  Status sent = writeSocket(socket_.get(), SocketKind::Tcp, data, deadline);
  closedByPeer_ = !sent.ok() && !sent.error().isTimeout();
  return sent;
}

Result<size_t> TcpStream::readSome(std::span<uint8_t> buf, SteadyTime deadline) {
  auto got = receiveWithin(socket_.get(), SocketKind::Tcp, buf, deadline);
  closedByPeer_ = got.ok() ? *got == 0 : !got.error().isTimeout();
  return got;
}

bool TcpStream::readable() {
  return readableNow(socket_.get());
}

Error TcpStream::endedEarly(bool partway) const {
  return streamEnded(socket_.get(), partway);
}

}  // namespace tamsevo
