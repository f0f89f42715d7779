#include "tamsevo/platform/socket_wait.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>

#include <cerrno>
#endif

#include <algorithm>
#include <chrono>
#include <vector>

namespace tamsevo {
namespace {

using std::chrono::steady_clock;

// Milliseconds left until the deadline, for poll; never negative.
int millisecondsLeft(SteadyTime deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

}  // namespace

#ifdef _WIN32

// select rather than WSAPoll, which does not report a refused connection attempt.
Result<size_t> waitAnyReady(std::span<const SocketInterest> sockets, std::span<uint8_t> ready,
                            SteadyTime deadline) {
  std::fill(ready.begin(), ready.end(), uint8_t{0});
  // An fd_set holds FD_SETSIZE sockets (64 unless defined larger before winsock2.h).
  if (sockets.size() > FD_SETSIZE) return Error("poll: more than FD_SETSIZE sockets");
  for (;;) {
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (const SocketInterest& interest : sockets) {
      const auto handle = static_cast<SOCKET>(interest.socket);
      if (interest.read) FD_SET(handle, &readable);
      if (interest.write) FD_SET(handle, &writable);
      FD_SET(handle, &failed);
    }
    const int timeoutMs = millisecondsLeft(deadline);
    timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int n = select(0, &readable, &writable, &failed, &wait);
    if (n > 0) {
      size_t count = 0;
      for (size_t i = 0; i < sockets.size(); ++i) {
        const auto handle = static_cast<SOCKET>(sockets[i].socket);
        ready[i] =
            FD_ISSET(handle, &readable) || FD_ISSET(handle, &writable) || FD_ISSET(handle, &failed);
        count += ready[i];
      }
      return count;
    }
    if (n == 0) {
      if (steady_clock::now() >= deadline) return size_t{0};
      continue;  // the wait rounds down to whole milliseconds
    }
    const int code = WSAGetLastError();
    if (code != WSAEINTR) return Error("poll: " + socketErrorText(code));
  }
}

#else

Result<size_t> waitAnyReady(std::span<const SocketInterest> sockets, std::span<uint8_t> ready,
                            SteadyTime deadline) {
  // Kept between calls: a loop over many sockets waits once per reply or so.
  thread_local std::vector<pollfd> pfds;
  pfds.clear();
  for (const SocketInterest& interest : sockets) {
    short events = 0;
    if (interest.read) events |= POLLIN;
    if (interest.write) events |= POLLOUT;
    pfds.push_back({static_cast<int>(interest.socket), events, 0});
  }
  for (;;) {
    const int n = poll(pfds.data(), pfds.size(), millisecondsLeft(deadline));
    if (n > 0) {
      for (size_t i = 0; i < pfds.size(); ++i) ready[i] = pfds[i].revents != 0;
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      if (steady_clock::now() >= deadline) {
        std::fill(ready.begin(), ready.end(), uint8_t{0});
        return size_t{0};
      }
      continue;  // poll rounds down to whole milliseconds
    }
    if (errno != EINTR) return Error("poll: " + socketErrorText(errno));
  }
}

#endif

}  // namespace tamsevo
