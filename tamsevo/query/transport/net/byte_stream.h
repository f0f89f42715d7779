// A connected byte stream with deadlines: what DNS over TCP, DNS over TLS, DNSCrypt over TCP and
// HTTP/1.1 and HTTP/2 are carried on, whether the octets go over TCP alone or through TLS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tamsevo/base/result.h"
#include "tamsevo/base/saturating.h"

namespace tamsevo {

// One connected stream, used by one task.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Sends all of data before the deadline.
  virtual Status writeAll(std::span<const uint8_t> data, SteadyTime deadline) = 0;
  // Reads what has arrived, at most buf.size() octets, waiting for some before the deadline;
  // 0 when the peer has ended the stream.
  virtual Result<size_t> readSome(std::span<uint8_t> buf, SteadyTime deadline) = 0;
  // Whether the peer has sent anything (data or the end of the stream) not read yet.
  virtual bool readable() = 0;
  // Whether the last failed write or read found the stream ended by the peer.
  virtual bool closedByPeer() const = 0;
  // Ends the stream without waiting for anything.
  virtual void close() = 0;
  // The error of a read that found the stream ended before any octet of what it expected, or
  // part-way (partway).
  virtual Error endedEarly(bool partway) const = 0;
};

// Reads exactly buf.size() octets before the deadline; an early end is the stream's endedEarly.
Status readExactly(ByteStream& stream, std::span<uint8_t> buf, SteadyTime deadline);

}  // namespace tamsevo
