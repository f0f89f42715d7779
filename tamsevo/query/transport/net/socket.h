// Sockets: endpoints, host resolution, dialing, and I/O on non-blocking sockets with deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/base/saturating.h"
#include "tamsevo/platform/socket.h"

namespace tamsevo {

// How long a connection attempt may take: a deadline, the system's own limit, or none at all.
struct DialLimit {
  enum class Kind { Deadline, SystemLimit, ExpiredAlready };
  Kind kind = Kind::SystemLimit;
  SteadyTime deadline{};
};

// The endpoint of an IP literal ("192.0.2.1", "2001:db8::1", "fe80::1%eth0" or "::1%2"), read
// without the system's resolver: a zone is an interface name or number. Nothing for a text that
// is no IP literal; an error for a literal whose zone names no interface.
std::optional<Result<SocketAddress>> parseIpLiteral(const std::string& host, uint16_t port);

// The addresses of a host name resolved by the system before the deadline (without one, the
// system's own limits hold), IPv4 ones first, each family in ascending numeric order.
Result<std::vector<SocketAddress>> resolveHost(const std::string& host, uint16_t port,
                                               std::optional<SteadyTime> deadline);

// Sorts IPv4 endpoints before IPv6 ones, each family by ascending address, then port.
void sortEndpoints(std::vector<SocketAddress>& endpoints);

// Opens a connected socket of `kind` to the first address that connects; the errors of all
// attempts are joined one per line.
Result<UniqueSocket> dial(SocketKind kind, const std::vector<SocketAddress>& addresses,
                          const DialLimit& limit);

// The attempts of dial, one address after the other, driven by whoever waits for the socket:
// dial itself, blocking, or a loop that waits on many sockets at once. Each address gets the
// whole limit. Its errors read as dial's.
class Dial {
 public:
  // Starts connecting to the first address; the addresses must outlive the attempt.
  Dial(SocketKind kind, const std::vector<SocketAddress>& addresses, const DialLimit& limit);

  // Whether the outcome is known: take() gives it.
  bool over() const { return over_; }
  // While not over: the socket whose connection is under way (wait until writable) and when the
  // attempt gives up on its address.
  SocketHandle socket() const { return socket_.get(); }
  SteadyTime deadline() const;
  // The socket turned writable: the address connected, or the next one is tried.
  void writable();
  // The deadline passed: the next address is tried.
  void expired();
  // Waiting for the socket failed (the system's poll): the next address is tried.
  void waitFailed(const Error& error);
  // The connected socket, or the errors of every address joined one per line.
  Result<UniqueSocket> take();

 private:
  std::string prefix() const;  // "dial tcp 192.0.2.1:853: " for the current address
  void startNext();
  void failed(const Error& error);

  SocketKind kind_;
  const std::vector<SocketAddress>& addresses_;
  DialLimit limit_;
  size_t next_ = 0;  // the address tried after the current one
  UniqueSocket socket_;
  std::string errors_;
  Cause cause_ = Cause::Other;
  // Once over: the connected socket in socket_, or the failure. Apart, not as one optional
  // result, which g++ 12 at -O3 takes for maybe uninitialized.
  bool over_ = false;
  std::optional<Error> failure_;
};

// Sends all of data on a non-blocking socket before the deadline, adding what went out to
// `sent`. A failure gives the reason alone ("i/o timeout", marked as a time-out, or the system's
// text) for the caller to name the connection.
Status sendAll(SocketHandle socket, std::span<const uint8_t> data, SteadyTime deadline,
               size_t& sent);

// Sends a datagram, or all of data on a stream, before the deadline; fails with
// "write udp|tcp local->remote: reason".
Status writeSocket(SocketHandle socket, SocketKind kind, std::span<const uint8_t> data,
                   SteadyTime deadline);

// Receives one datagram (or, for streams, up to buf.size() octets) before the deadline.
// Zero from a stream means it has ended. With waitFirst it waits for data before it reads, which
// saves a read that would find nothing, as right after a query was sent.
Result<size_t> receiveWithin(SocketHandle socket, SocketKind kind, std::span<uint8_t> buf,
                             SteadyTime deadline, bool waitFirst = false);

// The error of an I/O operation ("read", "write") on a connected socket:
// "read udp local->remote: reason", with the reason's cause.
Error socketIoError(const char* op, SocketHandle socket, SocketKind kind, const Error& reason);

// Receives one datagram (or what a stream holds) when one is there, without waiting; nothing when
// none is. Its errors read as receiveWithin's.
Result<std::optional<size_t>> receiveNow(SocketHandle socket, SocketKind kind,
                                         std::span<uint8_t> buf);

// The error of a read from a stream that ended: "read tcp local->remote: EOF" before any octet
// of what was expected, "...: unexpected EOF" part-way.
Error streamEnded(SocketHandle socket, bool partway);

}  // namespace tamsevo
