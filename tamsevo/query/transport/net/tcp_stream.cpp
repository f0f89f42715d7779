/*
 * Carries octets over a connected TCP socket in two ways: calls that wait until a deadline, and
 * calls that take only what the socket gives at once, for a loop that does its own waiting. In the
 * second way queue only stores octets, and flushNow sends them as far as the socket has room.
 */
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

Status TcpStream::flushNow() {
  size_t sent = 0;
  while (sent < out_.size()) {
    const SocketIo io = sendSome(socket_.get(), std::span(out_).subspan(sent));
    if (io.kind == SocketIo::Kind::WouldBlock) break;
    if (io.kind == SocketIo::Kind::Failed) {
      // The rest cannot go out any more; dropping it turns wantsWrite false.
      out_.clear();
      closedByPeer_ = true;
      return socketIoError("write", socket_.get(), SocketKind::Tcp, socketError("", io.error));
    }
    sent += io.count;
  }
  // With 10 octets queued and 4 taken before the socket is full, 6 stay for the next call.
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(sent));
  return {};
}

Status TcpStream::queue(std::span<const uint8_t> data) {
  closedByPeer_ = false;
  out_.insert(out_.end(), data.begin(), data.end());
  return {};
}

Result<std::optional<size_t>> TcpStream::readNow(std::span<uint8_t> buf) {
  auto got = receiveNow(socket_.get(), SocketKind::Tcp, buf);
  // No data yet leaves the flag false, while zero octets mean the stream ended.
  closedByPeer_ = got.ok() ? (*got && **got == 0) : true;
  return got;
}

Error TcpStream::readTimedOut() const {
  return socketIoError("read", socket_.get(), SocketKind::Tcp, Error("i/o timeout", true));
}

}  // namespace tamsevo
