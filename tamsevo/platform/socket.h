// The system's sockets: addresses, non-blocking UDP and TCP sockets, readiness and error texts.
// Upper layers reach the socket interface of the system (BSD sockets, Winsock) only here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/base/saturating.h"

namespace tamsevo {

// A socket of the system: a descriptor, or a Winsock SOCKET.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

enum class SocketKind { Udp, Tcp };

// Starts the system's socket library once for the process (Winsock); openSocket and lookupHost
// call it themselves.
Status startSockets();

// "udp" or "tcp", as error texts name the network.
const char* networkName(SocketKind kind);

// One IP endpoint: the system's socket address of an IPv4 or IPv6 address and port.
struct SocketAddress {
  alignas(8) std::array<uint8_t, 128> storage{};  // a sockaddr_in or sockaddr_in6
  uint32_t length = 0;

  // An endpoint of 4 or 16 octets; an IPv6 one may carry an interface index (its zone).
  static SocketAddress fromIp(std::span<const uint8_t> ip, uint16_t port, uint32_t scopeId = 0);

  bool isIPv4() const;
  // The address's 4 or 16 octets.
  std::span<const uint8_t> ip() const;
  uint16_t port() const;
  // The interface index of a scoped IPv6 address; 0 for none.
  uint32_t scopeId() const;
  // "1.2.3.4:53" or "[::1]:53" (with "%zone" inside the brackets when scoped).
  std::string text() const;
  // The system's socket address, for libraries that take one (sockaddr*).
  const void* raw() const { return storage.data(); }
  void* raw() { return storage.data(); }
};

// The index of the interface that a zone names by its name; nothing when there is none.
std::optional<uint32_t> interfaceIndex(const std::string& name);

// The description of a socket error code of the system, in lower case as network errors read
// ("connection refused"); the same words on every system.
std::string socketErrorText(int code);

// What a socket error code of the system says of the failure: refused, unreachable, a local
// shortage (descriptors, memory, buffers), or Other.
Cause socketErrorCause(int code);

// "prefix" and the code's description, with its cause.
Error socketError(const std::string& prefix, int code);

// Owns one socket and closes it when it goes.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SocketHandle socket) : socket_(socket) {}
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept;
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { (void)reset(); }

  // The socket, or kNoSocket when none is held.
  SocketHandle get() const { return socket_; }
  explicit operator bool() const { return socket_ != kNoSocket; }
  // Gives up ownership and returns the socket.
  SocketHandle release();
  // Closes the socket now; "close: reason" when the system reports an error.
  Status reset();

 private:
  SocketHandle socket_ = kNoSocket;
};

// A non-blocking socket of the address's family, not inherited by child processes; fails
// with "socket: reason".
Result<UniqueSocket> openSocket(const SocketAddress& address, SocketKind kind);

// Starts connecting; true when already connected, false while the connection is under way
// (wait until writable, then ask connectOutcome). Fails with "connect: reason".
Result<bool> startConnect(SocketHandle socket, const SocketAddress& address);

// The outcome of a connection attempt once the socket is writable: "connect: reason" on failure.
Status connectOutcome(SocketHandle socket);

enum class Readiness { Readable, Writable };

// Waits until the socket is ready or the deadline passes; false on time-out. A socket with an
// error or a hang-up counts as ready. Fails with "poll: reason".
Result<bool> waitReady(SocketHandle socket, Readiness readiness, SteadyTime deadline);

// Waits until at least one of the sockets is readable (data, an error or a hang-up count) or
// the deadline passes, and sets readable[i] to 1 for each socket i that is, 0 for the others.
// Gives how many are readable: 0 at the deadline. Fails with "poll: reason".
Result<size_t> waitAnyReadable(std::span<const SocketHandle> sockets, std::span<uint8_t> readable,
                               SteadyTime deadline);

// Whether a read would not wait now (data, an end of stream or an error are there).
bool readableNow(SocketHandle socket);

// The outcome of one send or receive on a non-blocking socket.
struct SocketIo {
  enum class Kind { Done, WouldBlock, Failed };
  Kind kind = Kind::Done;
  size_t count = 0;  // octets moved, for Done
  int error = 0;     // the system's code, for Failed (see socketErrorText)
};

// Sends what the socket takes now (a datagram whole); never raises SIGPIPE.
SocketIo sendSome(SocketHandle socket, std::span<const uint8_t> data);

// Receives one datagram or what a stream holds, up to buf.size() octets; zero from a stream
// means it has ended. A refused datagram reads as "connection refused" on every system.
SocketIo receiveSome(SocketHandle socket, SocketKind kind, std::span<uint8_t> buf);

// Datagrams moved by one batched call: how many went or came, or why none could.
struct DatagramBatch {
  SocketIo::Kind kind = SocketIo::Kind::Done;
  size_t count = 0;  // datagrams moved, for Done (at least one)
  int error = 0;     // the system's code, for Failed
};

// Sends the datagrams in order on a connected socket with as few system calls as the system
// allows (one sendmmsg on Linux; one send each elsewhere); stops at the first that the socket
// does not take now. WouldBlock or Failed only when the first did not go.
DatagramBatch sendDatagrams(SocketHandle socket, std::span<const std::span<const uint8_t>> datagrams);

// Receives the datagrams a socket holds now, up to one per buffer, as sendDatagrams sends them
// (one recvmmsg on Linux); lengths[i] is the length of the i-th, cut to its buffer. WouldBlock
// or Failed only when none came; a refused datagram reads as "connection refused", as by
// receiveSome.
DatagramBatch receiveDatagrams(SocketHandle socket, std::span<const std::span<uint8_t>> buffers,
                               std::span<size_t> lengths);

// Sends each small segment at once (TCP_NODELAY); "setsockopt(TCP_NODELAY): reason".
Status sendWithoutDelay(SocketHandle socket);

// The local and the remote endpoint of a connected socket; the error is the reason alone.
Result<SocketAddress> localAddress(SocketHandle socket);
Result<SocketAddress> remoteAddress(SocketHandle socket);

}  // namespace tamsevo
