// A connected byte stream that a loop drives among many without ever waiting: it reads what has
// arrived, writes what the socket takes and keeps the rest, and the loop waits on its socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tamsevo/base/result.h"
#include "tamsevo/platform/socket.h"
#include "tamsevo/query/transport/net/byte_stream.h"

namespace tamsevo {

// A stream used either blocking, as a ByteStream, or driven from a loop, never both at once.
class DrivenStream : public ByteStream {
 public:
  // The socket, for a loop that waits on it among others.
  virtual SocketHandle socket() const = 0;
  // Whether written octets wait for the socket to take them (wait until writable).
  virtual bool wantsWrite() const = 0;
  // Sends what waits, as much as the socket takes now.
  virtual Status flushNow() = 0;
  // Adds data to what waits to be sent, over TLS as records of its own: a server that reads one
  // record at a time finds each message apart. Its errors read as writeAll's.
  virtual Status queue(std::span<const uint8_t> data) = 0;
  // Queues data and sends what waits, as much as the socket takes now.
  Status writeNow(std::span<const uint8_t> data) {
    if (Status queued = queue(data); !queued.ok()) return queued;
    return flushNow();
  }
  // Reads what has arrived without waiting: nothing when nothing has, 0 when the peer ended the
  // stream. Its errors read as readSome's.
  virtual Result<std::optional<size_t>> readNow(std::span<uint8_t> buf) = 0;
  // The error of a read that saw nothing before its deadline, as readSome words it.
  virtual Error readTimedOut() const = 0;
  // The application protocol the peer chose in the TLS handshake; empty for none, or no TLS.
  virtual std::string alpn() const { return {}; }
};

}  // namespace tamsevo
