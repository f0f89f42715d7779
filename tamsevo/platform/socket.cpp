/*
 * Wraps the system's non-blocking sockets in one interface over Winsock and POSIX. A caller builds
 * an address, opens a socket for its family, starts the connect, waits until the socket is
 * writable and then reads the outcome; after that it alternates sends and receives with waits
 * against a deadline. Calls that would block say so in their result instead of waiting, so the
 * wait functions are where time passes. Error codes go through one text table and one cause table,
 * read straight after the failing call because a later call may replace them.
 */
#include "tamsevo/platform/socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After the Winsock headers, whose types they use.
#include <iphlpapi.h>
#include <netioapi.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tamsevo/base/ip_text.h"
#include "tamsevo/base/system_error.h"

namespace tamsevo {

// The casts below view these bytes as system address structures, and endpointOf tells the system
// it may write sizeof(sockaddr_storage) octets there; smaller storage would be overrun.
static_assert(sizeof(SocketAddress::storage) >= sizeof(sockaddr_storage),
              "the storage holds any socket address of the system");

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Milliseconds left until the deadline, for poll; never negative.
int millisecondsLeft(SteadyTime deadline) {
  // The cast drops the fraction: 0.4 ms left gives 0, so a wait can end just before its deadline
  // and its caller has to look at the clock again.
  auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
  if (left <= 0) return 0;
  // The cap, about 11.5 days, keeps the value within int. The waits loop until the deadline itself
  // has passed, so a later one just takes more rounds.
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Does not check the family. isIPv4 relies on this: the family field lies at the same place in
// both address structures, so it can be read through this view whichever one is stored.
const sockaddr_in& asIPv4(const SocketAddress& address) {
  return *reinterpret_cast<const sockaddr_in*>(address.storage.data());
}

const sockaddr_in6& asIPv6(const SocketAddress& address) {
  return *reinterpret_cast<const sockaddr_in6*>(address.storage.data());
}

#ifdef _WIN32

// The socket error of the last call; Winsock keeps its own.
int lastSocketError() {
  return WSAGetLastError();
}

bool wouldBlock(int code) {
  return code == WSAEWOULDBLOCK;
}

bool interrupted(int code) {
  return code == WSAEINTR;
}

SOCKET native(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

#else

int lastSocketError() {
  return errno;
}

// POSIX allows the two codes to differ, so both are tested even where they are the same number.
bool wouldBlock(int code) {
  return code == EAGAIN || code == EWOULDBLOCK;
}

bool interrupted(int code) {
  return code == EINTR;
}

int native(SocketHandle socket) {
  return static_cast<int>(socket);
}

#endif

}  // namespace

// On Windows the static's initialiser runs once, even when threads arrive together; later calls
// give the remembered result, so a failed start stays failed. Elsewhere there is nothing to start.
Status startSockets() {
#ifdef _WIN32
  // Never cleaned up: sockets of other tasks may still be in use while the process ends.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return Error("WSAStartup: " + socketErrorText(started));
#endif
  return {};
}

const char* networkName(SocketKind kind) {
  return kind == SocketKind::Udp ? "udp" : "tcp";
}

// The length alone picks the family: 4 octets make an IPv4 address, for which scopeId is ignored,
// and any other length is stored as IPv6 with at most 16 octets copied. The port comes in host
// order.
SocketAddress SocketAddress::fromIp(std::span<const uint8_t> ip, uint16_t port, uint32_t scopeId) {
  SocketAddress address;
  if (ip.size() == 4) {
    auto& v4 = *reinterpret_cast<sockaddr_in*>(address.storage.data());
    v4.sin_family = AF_INET;
    // Network order puts the high octet first: port 443 (0x01BB) is stored as 01 BB on any
    // machine.
    v4.sin_port = htons(port);
    std::memcpy(&v4.sin_addr, ip.data(), 4);
    address.length = sizeof v4;
    return address;
  }
  auto& v6 = *reinterpret_cast<sockaddr_in6*>(address.storage.data());
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  std::memcpy(&v6.sin6_addr, ip.data(), std::min<size_t>(ip.size(), 16));
  v6.sin6_scope_id = scopeId;
  address.length = sizeof v6;
  return address;
}

bool SocketAddress::isIPv4() const {
  return asIPv4(*this).sin_family == AF_INET;
}

// The span points into this object's storage, so it must not outlive the address or be kept across
// a change to it.
std::span<const uint8_t> SocketAddress::ip() const {
  if (isIPv4()) return {reinterpret_cast<const uint8_t*>(&asIPv4(*this).sin_addr), 4};
  return {reinterpret_cast<const uint8_t*>(&asIPv6(*this).sin6_addr), 16};
}

uint16_t SocketAddress::port() const {
  return ntohs(isIPv4() ? asIPv4(*this).sin_port : asIPv6(*this).sin6_port);
}

uint32_t SocketAddress::scopeId() const {
  return isIPv4() ? 0 : asIPv6(*this).sin6_scope_id;
}

// IPv6 text is bracketed so that the colon before the port stands apart from those in the address;
// the scope goes inside the brackets, as in "[HOST%eth0]:53".
std::string SocketAddress::text() const {
  if (isIPv4()) {
    return formatIPv4(ip().first<4>()) + ":" + std::to_string(port());
  }
  std::string host = formatIPv6(ip().first<16>());
  if (uint32_t scope = scopeId(); scope != 0) {
    char name[IF_NAMESIZE + 1] = {};
    host += "%";
    // An index that no interface has any more is written as a number: scope 7 becomes "%7".
    host += if_indextoname(scope, name) ? name : std::to_string(scope);
  }
  return "[" + host + "]:" + std::to_string(port());
}

// Sorts codes by what a caller can act on. Those not listed, time-outs and resets among them, come
// out as Other.
Cause socketErrorCause(int code) {
  switch (code) {
#ifdef _WIN32
    case WSAECONNREFUSED:
      return Cause::Refused;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
      return Cause::Unreachable;
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
      return Cause::LocalResource;
#else
    case ECONNREFUSED:
      return Cause::Refused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return Cause::Unreachable;
    // EMFILE is the process's own descriptor limit, ENFILE the whole system's; the other two mean
    // memory ran short.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return Cause::LocalResource;
#endif
    default:
      return Cause::Other;
  }
}

// The prefix is joined as it is, so it must bring its own separator, as "connect: " does.
Error socketError(const std::string& prefix, int code) {
  return Error(prefix + socketErrorText(code), socketErrorCause(code));
}

std::optional<uint32_t> interfaceIndex(const std::string& name) {
  const unsigned index = if_nametoindex(name.c_str());
  // Interface indices start at 1, which leaves 0 to mean that no interface has the name.
  if (index == 0) return std::nullopt;
  return index;
}

// On Windows a code outside the table still gives a text with its number: 12345 reads "socket
// error 12345".
std::string socketErrorText(int code) {
#ifdef _WIN32
  // Winsock's codes, in the words of the C library's strerror on Linux.
  switch (code) {
    case WSAEINTR:
      return "interrupted system call";
    case WSAEBADF:
      return "bad file descriptor";
    case WSAEACCES:
      return "permission denied";
    case WSAEFAULT:
      return "bad address";
    case WSAEINVAL:
      return "invalid argument";
    case WSAEMFILE:
      return "too many open files";
    case WSAEWOULDBLOCK:
      return "resource temporarily unavailable";
    case WSAEINPROGRESS:
      return "operation now in progress";
    case WSAEALREADY:
      return "operation already in progress";
    case WSAENOTSOCK:
      return "socket operation on non-socket";
    case WSAEDESTADDRREQ:
      return "destination address required";
    case WSAEMSGSIZE:
      return "message too long";
    case WSAEPROTOTYPE:
      return "protocol wrong type for socket";
    case WSAENOPROTOOPT:
      return "protocol not available";
    case WSAEPROTONOSUPPORT:
      return "protocol not supported";
    case WSAESOCKTNOSUPPORT:
      return "socket type not supported";
    case WSAEOPNOTSUPP:
      return "operation not supported";
    case WSAEPFNOSUPPORT:
      return "protocol family not supported";
    case WSAEAFNOSUPPORT:
      return "address family not supported by protocol";
    case WSAEADDRINUSE:
      return "address already in use";
    case WSAEADDRNOTAVAIL:
      return "cannot assign requested address";
    case WSAENETDOWN:
      return "network is down";
    case WSAENETUNREACH:
      return "network is unreachable";
    case WSAENETRESET:
      return "network dropped connection on reset";
    case WSAECONNABORTED:
      return "software caused connection abort";
    case WSAECONNRESET:
      return "connection reset by peer";
    case WSAENOBUFS:
      return "no buffer space available";
    case WSAEISCONN:
      return "transport endpoint is already connected";
    case WSAENOTCONN:
      return "transport endpoint is not connected";
    case WSAESHUTDOWN:
      return "cannot send after transport endpoint shutdown";
    case WSAETIMEDOUT:
      return "connection timed out";
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAEHOSTDOWN:
      return "host is down";
    case WSAEHOSTUNREACH:
      return "no route to host";
    case WSANOTINITIALISED:
      return "winsock is not started";
    default:
      break;
  }
  return "socket error " + std::to_string(code);
#else
  return systemErrorText(code);
#endif
}

// The socket held so far is closed first, and an error from that close is dropped. Without the
// self-check, assigning an object to itself would close its own socket.
UniqueSocket& UniqueSocket::operator=(UniqueSocket&& other) noexcept {
  if (this != &other) {
    (void)reset();
    socket_ = other.release();
  }
  return *this;
}

// Hands the socket over without closing it: from here on the caller has to close it.
SocketHandle UniqueSocket::release() {
  SocketHandle socket = socket_;
  socket_ = kNoSocket;
  return socket;
}

Status UniqueSocket::reset() {
  if (socket_ == kNoSocket) return {};
  // The member is emptied before the close, so a failed close is not tried again. On Linux the
  // descriptor is gone even then, and a second close could hit a file that another thread has just
  // been given under the same number.
  SocketHandle socket = release();
#ifdef _WIN32
  if (closesocket(native(socket)) != 0)
    return Error("close: " + socketErrorText(lastSocketError()));
#else
  if (::close(native(socket)) != 0) return Error("close: " + socketErrorText(lastSocketError()));
#endif
  return {};
}

// The address only decides the family here; nothing is bound or connected. The socket comes back
// non-blocking and not inherited by child processes, as the rest of these functions expect.
Result<UniqueSocket> openSocket(const SocketAddress& address, SocketKind kind) {
  const int family = address.isIPv4() ? AF_INET : AF_INET6;
  const int type = kind == SocketKind::Udp ? SOCK_DGRAM : SOCK_STREAM;
#ifdef _WIN32
  if (Status started = startSockets(); !started.ok()) return wrap("socket", started.error());
  SOCKET socket =
      WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return socketError("socket: ", lastSocketError());
  UniqueSocket owned(static_cast<SocketHandle>(socket));
  // WSASocketW has no flag for non-blocking mode, so it takes a second call. The handle already
  // has an owner by then, for the case that this call fails.
  u_long on = 1;
  if (ioctlsocket(socket, FIONBIO, &on) != 0) return socketError("socket: ", lastSocketError());
  return owned;
#else
  // Both flags are set as the socket is made, leaving no moment in which a child process started
  // by another thread could inherit it.
  int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return socketError("socket: ", lastSocketError());
  return UniqueSocket(fd);
#endif
}

// True means connected already, false that the attempt is under way: wait with waitReady for
// writability, then ask connectOutcome. On a datagram socket connect only fixes the peer, with no
// handshake to wait for.
Result<bool> startConnect(SocketHandle socket, const SocketAddress& address) {
  const auto* sa = reinterpret_cast<const sockaddr*>(address.storage.data());
  if (connect(native(socket), sa, static_cast<int>(address.length)) == 0) return true;
  const int code = lastSocketError();
#ifdef _WIN32
  if (code == WSAEWOULDBLOCK) return false;
#else
  if (code == EINPROGRESS) return false;
#endif
  return socketError("connect: ", code);
}

// Call it once the socket has become writable: while the attempt still runs there is no error to
// find, and it would look like success. Reading SO_ERROR also clears it, so a second call does not
// repeat the failure.
Status connectOutcome(SocketHandle socket) {
  int err = 0;
  socklen_t len = sizeof(err);
  getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
  if (err != 0) return socketError("connect: ", err);
  return {};
}

#ifdef _WIN32

// select rather than WSAPoll, which does not report a refused connection attempt.
namespace {

// Winsock reports a failed connect in the exception set, not the write set, so the socket is put
// in both and either one ends the wait. The result is select's own: a positive count, 0 on
// time-out, negative on error.
int selectOnce(SocketHandle socket, Readiness readiness, int timeoutMs) {
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(native(socket), &ready);
  FD_SET(native(socket), &failed);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs.
  timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return readiness == Readiness::Readable ? select(0, &ready, nullptr, &failed, &wait)
                                          : select(0, nullptr, &ready, &failed, &wait);
}

}  // namespace

// True means that the next call on the socket has something to report, which may be an error;
// false means the deadline passed. A deadline already past still gets one look at the socket.
Result<bool> waitReady(SocketHandle socket, Readiness readiness, SteadyTime deadline) {
  for (;;) {
    int n = selectOnce(socket, readiness, millisecondsLeft(deadline));
    if (n > 0) return true;
    if (n == 0) {
      if (steady_clock::now() >= deadline) return false;
      continue;  // the wait rounds down to whole milliseconds
    }
    if (!interrupted(lastSocketError()))
      return Error("poll: " + socketErrorText(lastSocketError()));
  }
}

// Entry i of readable answers for socket i, so that span must be at least as long as sockets. The
// result counts the entries set, 0 when the deadline passes.
Result<size_t> waitAnyReadable(std::span<const SocketHandle> sockets, std::span<uint8_t> readable,
                               SteadyTime deadline) {
  std::fill(readable.begin(), readable.end(), uint8_t{0});
  // An fd_set holds FD_SETSIZE sockets (64 unless defined larger before winsock2.h).
  if (sockets.size() > FD_SETSIZE) return Error("poll: more than FD_SETSIZE sockets");
  for (;;) {
    // select overwrites the sets with its answer, so they are filled anew each round; reusing them
    // would drop the sockets that were not ready.
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    for (SocketHandle socket : sockets) {
      FD_SET(native(socket), &ready);
      FD_SET(native(socket), &failed);
    }
    const int timeoutMs = millisecondsLeft(deadline);
    timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int n = select(0, &ready, nullptr, &failed, &wait);
    if (n > 0) {
      size_t count = 0;
      for (size_t i = 0; i < sockets.size(); ++i) {
        const SOCKET handle = native(sockets[i]);
        // A socket with an error counts as readable, so that the caller's next receive brings the
        // error out.
        readable[i] = FD_ISSET(handle, &ready) || FD_ISSET(handle, &failed);
        count += readable[i];
      }
      return count;
    }
    if (n == 0) {
      if (steady_clock::now() >= deadline) return size_t{0};
      continue;  // the wait rounds down to whole milliseconds
    }
    if (!interrupted(lastSocketError()))
      return Error("poll: " + socketErrorText(lastSocketError()));
  }
}

// A negative result, select's own failure, counts as readable too.
bool readableNow(SocketHandle socket) {
  return selectOnce(socket, Readiness::Readable, 0) != 0;
}

#else

Result<bool> waitReady(SocketHandle socket, Readiness readiness, SteadyTime deadline) {
  // poll reports errors and hang-ups without being asked, so a refused connect ends a wait for
  // POLLOUT as well.
  const short events = readiness == Readiness::Readable ? POLLIN : POLLOUT;
  for (;;) {
    pollfd pfd{native(socket), events, 0};
    // The time left is worked out afresh each round, so an interrupted wait goes on to the same
    // deadline instead of starting over.
    int n = poll(&pfd, 1, millisecondsLeft(deadline));
    if (n > 0) return true;
    if (n == 0) {
      if (steady_clock::now() >= deadline) return false;
      continue;  // poll rounds down to whole milliseconds
    }
    if (!interrupted(errno)) return Error("poll: " + socketErrorText(errno));
  }
}

Result<size_t> waitAnyReadable(std::span<const SocketHandle> sockets, std::span<uint8_t> readable,
                               SteadyTime deadline) {
  // Kept between calls: a loop over many sockets waits once per reply or so.
  thread_local std::vector<pollfd> pfds;
  // Clearing keeps the capacity, so later calls with no more sockets allocate nothing. Each thread
  // has its own list, and concurrent waits do not mix.
  pfds.clear();
  for (SocketHandle socket : sockets) pfds.push_back({native(socket), POLLIN, 0});
  for (;;) {
    const int n = poll(pfds.data(), pfds.size(), millisecondsLeft(deadline));
    if (n > 0) {
      // pfds has the order of sockets, so the indices match. Any event counts, errors and hang-ups
      // included, which makes the entries set agree with poll's count n.
      for (size_t i = 0; i < pfds.size(); ++i) readable[i] = pfds[i].revents != 0;
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      if (steady_clock::now() >= deadline) {
        std::fill(readable.begin(), readable.end(), uint8_t{0});
        return size_t{0};
      }
      continue;  // poll rounds down to whole milliseconds
    }
    if (!interrupted(errno)) return Error("poll: " + socketErrorText(errno));
  }
}

bool readableNow(SocketHandle socket) {
  pollfd pfd{native(socket), POLLIN, 0};
  return poll(&pfd, 1, 0) != 0;
}

#endif

// Done may cover only the front of data on a stream: with 1000 octets given and a count of 600,
// the caller still has the last 400 to send.
SocketIo sendSome(SocketHandle socket, std::span<const uint8_t> data) {
  for (;;) {
#ifdef _WIN32
    const int n = send(native(socket), reinterpret_cast<const char*>(data.data()),
                       static_cast<int>(std::min<size_t>(data.size(), INT32_MAX)), 0);
#else
    // Without MSG_NOSIGNAL, sending on a stream that the peer has closed could raise SIGPIPE; with
    // it the call fails with EPIPE and comes back as Failed.
    const ssize_t n = send(native(socket), data.data(), data.size(), MSG_NOSIGNAL);
#endif
    if (n >= 0) return {SocketIo::Kind::Done, static_cast<size_t>(n), 0};
    const int code = lastSocketError();
    if (interrupted(code)) continue;
    if (wouldBlock(code)) return {SocketIo::Kind::WouldBlock, 0, 0};
    return {SocketIo::Kind::Failed, 0, code};
  }
}

// Done with a count of 0 means different things: on a stream the peer has finished sending, on a
// datagram socket an empty datagram arrived.
SocketIo receiveSome(SocketHandle socket, SocketKind kind, std::span<uint8_t> buf) {
  for (;;) {
#ifdef _WIN32
    const int n = recv(native(socket), reinterpret_cast<char*>(buf.data()),
                       static_cast<int>(std::min<size_t>(buf.size(), INT32_MAX)), 0);
#else
    const ssize_t n = recv(native(socket), buf.data(), buf.size(), 0);
#endif
    if (n >= 0) return {SocketIo::Kind::Done, static_cast<size_t>(n), 0};
    int code = lastSocketError();
    if (interrupted(code)) continue;
    if (wouldBlock(code)) return {SocketIo::Kind::WouldBlock, 0, 0};
#ifdef _WIN32
    // Winsock reports an ICMP "port unreachable" on a datagram socket as a reset.
    if (kind == SocketKind::Udp && code == WSAECONNRESET) code = WSAECONNREFUSED;
    // A datagram larger than the buffer: Linux gives its first part, as here.
    if (kind == SocketKind::Udp && code == WSAEMSGSIZE)
      return {SocketIo::Kind::Done, buf.size(), 0};
#else
    (void)kind;
#endif
    return {SocketIo::Kind::Failed, 0, code};
  }
}

// The count is of datagrams, not octets, and covers the first ones in order; the caller offers the
// rest again. No destination is passed, so the socket must be connected.
DatagramBatch sendDatagrams(SocketHandle socket,
                            std::span<const std::span<const uint8_t>> datagrams) {
  if (datagrams.empty()) return {};
#ifdef _WIN32
  size_t sent = 0;
  for (std::span<const uint8_t> datagram : datagrams) {
    const SocketIo io = sendSome(socket, datagram);
    if (io.kind != SocketIo::Kind::Done) {
      // Datagrams already taken come before a later failure: if the fourth of five fails, the
      // result is Done with 3 and that failure is not reported by this call.
      if (sent > 0) break;
      return {io.kind, 0, io.error};
    }
    ++sent;
  }
  return {SocketIo::Kind::Done, sent, 0};
#else
  // A kernel call takes at most UIO_MAXIOV messages; the caller's batches are far smaller.
  constexpr size_t kMostAtOnce = 256;
  // Of 300 datagrams one call offers the first 256. The fixed bound lets both arrays live on the
  // stack.
  const size_t count = std::min(datagrams.size(), kMostAtOnce);
  std::array<mmsghdr, kMostAtOnce> messages;
  std::array<iovec, kMostAtOnce> pieces;
  for (size_t i = 0; i < count; ++i) {
    // iovec has no const form, hence the cast; sending only reads the octets.
    pieces[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    // The arrays start out uninitialised. Zeroing the header leaves no address and no control data
    // in it, so the datagram goes to the connected peer.
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int n = sendmmsg(native(socket), messages.data(), static_cast<unsigned>(count),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) return {SocketIo::Kind::Done, static_cast<size_t>(n), 0};
    // A result of 0 does not set errno, which could hold an old code, so it is treated as "would
    // block".
    const int code = n == 0 ? EAGAIN : lastSocketError();
    if (interrupted(code)) continue;
    if (wouldBlock(code)) return {SocketIo::Kind::WouldBlock, 0, 0};
    return {SocketIo::Kind::Failed, 0, code};
  }
#endif
}

// Datagram i goes into buffers[i] and its size into lengths[i], for i below the count given back;
// later entries of lengths are left as they were. The shorter of the two spans limits how many are
// taken.
DatagramBatch receiveDatagrams(SocketHandle socket, std::span<const std::span<uint8_t>> buffers,
                               std::span<size_t> lengths) {
  const size_t room = std::min(buffers.size(), lengths.size());
  if (room == 0) return {};
#ifdef _WIN32
  size_t received = 0;
  while (received < room) {
    const SocketIo io = receiveSome(socket, SocketKind::Udp, buffers[received]);
    if (io.kind != SocketIo::Kind::Done) {
      if (received > 0) break;
      return {io.kind, 0, io.error};
    }
    lengths[received++] = io.count;
  }
  return {SocketIo::Kind::Done, received, 0};
#else
  constexpr size_t kMostAtOnce = 256;
  const size_t count = std::min(room, kMostAtOnce);
  std::array<mmsghdr, kMostAtOnce> messages;
  std::array<iovec, kMostAtOnce> pieces;
  for (size_t i = 0; i < count; ++i) {
    pieces[i] = {buffers[i].data(), buffers[i].size()};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    // With MSG_DONTWAIT the call takes what is already queued, up to count, and does not wait for
    // the batch to fill.
    const int n = recvmmsg(native(socket), messages.data(), static_cast<unsigned>(count),
                           MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        // Keeps the length within the buffer, so that a caller can slice buffers[i] by it without
        // a check of its own.
        lengths[static_cast<size_t>(i)] = std::min<size_t>(messages[static_cast<size_t>(i)].msg_len,
                                                           buffers[static_cast<size_t>(i)].size());
      }
      return {SocketIo::Kind::Done, static_cast<size_t>(n), 0};
    }
    const int code = n == 0 ? EAGAIN : lastSocketError();
    if (interrupted(code)) continue;
    if (wouldBlock(code)) return {SocketIo::Kind::WouldBlock, 0, 0};
    return {SocketIo::Kind::Failed, 0, code};
  }
#endif
}

// Turns off Nagle's algorithm, which holds back small writes while earlier data is unacknowledged.
// It is a TCP option, so it is meant for stream sockets.
Status sendWithoutDelay(SocketHandle socket) {
  const int on = 1;
  if (setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0) {
    return Error("setsockopt(TCP_NODELAY): " + socketErrorText(lastSocketError()));
  }
  return {};
}

namespace {

// The address that getsockname or getpeername gives for the socket.
template <typename Query>
Result<SocketAddress> endpointOf(SocketHandle socket, Query query) {
  SocketAddress address;
  // Goes in as the room available and comes out as the size of the address, which differs between
  // IPv4 and IPv6.
  socklen_t length = sizeof(sockaddr_storage);
  if (query(native(socket), reinterpret_cast<sockaddr*>(address.storage.data()), &length) != 0) {
    // The error is the reason alone, without the name of the call.
    return Error(socketErrorText(lastSocketError()));
  }
  address.length = static_cast<uint32_t>(length);
  return address;
}

}  // namespace

// Once the socket is connected, this gives the local port that the system picked for it.
Result<SocketAddress> localAddress(SocketHandle socket) {
  return endpointOf(socket, getsockname);
}

// Fails on a socket that has no peer.
Result<SocketAddress> remoteAddress(SocketHandle socket) {
  return endpointOf(socket, getpeername);
}

}  // namespace tamsevo
