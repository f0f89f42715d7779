// Sockets for plain DNS: an owning descriptor, host resolution, dialing and I/O with deadlines.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/base/saturating.h"
#include "tamsevo/base/system_error.h"
#include "tamsevo/base/unique_fd.h"
#include "tamsevo/query/address/resolver_address.h"

namespace tamsevo {

// One IP endpoint of a resolver, ready for connect(2).
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  // "1.2.3.4:53" or "[::1]:53" (with "%zone" inside the brackets when scoped).
  std::string text() const;
};

// How long a connection attempt may take: a deadline, the system's own limit, or none at all.
struct DialLimit {
  enum class Kind { Deadline, SystemLimit, ExpiredAlready };
  Kind kind = Kind::SystemLimit;
  SteadyTime deadline{};

  // The limit for a client time-out of `seconds`: > 0 a deadline, 0 the system's, < 0 already over.
  static DialLimit fromTimeout(int64_t seconds);
};

// The endpoint of an IP literal ("192.0.2.1", "2001:db8::1", "fe80::1%eth0" or "::1%2"), read
// without the system's resolver: a zone is an interface name or number. Nothing for a text that
// is no IP literal; an error for a literal whose zone names no interface.
std::optional<Result<SocketAddress>> parseIpLiteral(const std::string& host, uint16_t port);

// The addresses of a host name resolved by the system within the limit, IPv4 ones first, each
// family in ascending numeric order.
Result<std::vector<SocketAddress>> resolveHost(const std::string& host, uint16_t port,
                                               int64_t timeoutSeconds);

// The endpoints to connect to for an address: its stamp's server IP when it has one, its host
// when that is an IP literal, else its host name resolved within the time-out (IPv4 first, each
// family ascending). A failed resolution reads "dialing %q: resolving hostname: ...".
Result<std::vector<SocketAddress>> resolverEndpoints(const ResolverAddress& address,
                                                     int64_t timeoutSeconds);

// Sorts IPv4 endpoints before IPv6 ones, each family by ascending address, then port.
void sortEndpoints(std::vector<SocketAddress>& endpoints);

// Opens a connected socket of `type` (SOCK_DGRAM or SOCK_STREAM) to the first address that
// connects; the errors of all attempts are joined one per line.
Result<UniqueFd> dial(int type, const std::vector<SocketAddress>& addresses,
                      const DialLimit& limit);

// Fails for a message longer than a two-octet length prefix can describe (65,535 octets), which
// therefore cannot go over a stream (TCP, TLS, QUIC): "message of %d octets is too long for a
// stream (at most 65535)".
Status checkStreamLength(size_t octets);

// The message behind its two-octet length prefix, as DNS over TCP and TLS frame it; the error of
// checkStreamLength for a message too long for it.
Result<std::vector<uint8_t>> streamFrame(std::span<const uint8_t> message);

// Sends all of data before the deadline.
Status sendAll(int fd, int type, std::span<const uint8_t> data, SteadyTime deadline);

// Receives one datagram (or, for streams, up to buf.size() octets) before the deadline.
// Zero from a stream means it has ended. With waitFirst it waits for data before it reads, which
// saves a read that would find nothing, as right after a query was sent.
Result<size_t> receiveSome(int fd, int type, std::span<uint8_t> buf, SteadyTime deadline,
                           bool waitFirst = false);

// Reads exactly buf.size() octets from a stream before the deadline; an early end is an error.
Status receiveExactly(int fd, std::span<uint8_t> buf, SteadyTime deadline);

// Waits until fd is ready for `events` (POLLIN, POLLOUT) or the deadline passes; false on time-out.
Result<bool> waitReady(int fd, short events, SteadyTime deadline);

}  // namespace tamsevo
