#include "tamsevo/query/transport/net/socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tamsevo/base/system_error.h"
#include "tamsevo/log/quote.h"

namespace tamsevo {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const char* networkName(int type) {
  return type == SOCK_DGRAM ? "udp" : "tcp";
}

// Milliseconds left until the deadline, for poll(2); never negative.
int millisecondsLeft(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// "local->remote" for the error texts of a connected socket.
std::string connectionText(int fd) {
  SocketAddress local, remote;
  local.length = remote.length = sizeof(sockaddr_storage);
  std::string text;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length) == 0) {
    text = local.text();
  }
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote.storage), &remote.length) == 0) {
    text += "->" + remote.text();
  }
  return text;
}

Error ioError(const char* op, int fd, int type, const std::string& reason, bool timeout = false) {
  return Error(std::string(op) + " " + networkName(type) + " " + connectionText(fd) + ": " + reason,
               timeout);
}

// The interface index a zone names: its number, or the index of the interface of that name.
std::optional<uint32_t> zoneIndex(const std::string& zone) {
  if (!zone.empty() && zone.size() <= 10 &&
      std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t number = std::stoull(zone);
    if (number <= UINT32_MAX) return static_cast<uint32_t>(number);
  }
  unsigned index = if_nametoindex(zone.c_str());
  if (index == 0) return std::nullopt;
  return index;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

std::vector<SocketAddress> collect(const addrinfo* list) {
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SocketAddress address;
    std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
    out.push_back(address);
  }
  return out;
}

// One name lookup of glibc's asynchronous resolver; owns the strings the request points into.
struct AsyncLookup {
  std::string name;
  std::string service;
  addrinfo hints{};
  gaicb request{};
};

Result<AddrInfoPtr> lookupWithin(const std::string& host, const std::string& service,
                                 const addrinfo& hints, std::optional<SteadyTime> deadline) {
  if (!deadline) {
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
    if (rc != 0) return Error("lookup " + host + ": " + gai_strerror(rc));
    return AddrInfoPtr(result);
  }
  auto lookup = std::make_unique<AsyncLookup>();
  lookup->name = host;
  lookup->service = service;
  lookup->hints = hints;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_service = lookup->service.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* requests[1] = {&lookup->request};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr); rc != 0) {
    return Error("lookup " + host + ": " + gai_strerror(rc));
  }
  while (gai_error(&lookup->request) == EAI_INPROGRESS && steady_clock::now() < *deadline) {
    int left = millisecondsLeft(*deadline);
    timespec wait{left / 1000, (left % 1000) * 1'000'000L};
    const gaicb* pending[1] = {&lookup->request};
    gai_suspend(pending, 1, &wait);
  }
  int rc = gai_error(&lookup->request);
  if (rc == EAI_INPROGRESS) {
    // A request that glibc cannot cancel any more still writes into its gaicb: leave it to
    // glibc rather than free memory under it.
    if (gai_cancel(&lookup->request) != EAI_CANCELED) (void)lookup.release();
    return Error("lookup " + host + ": i/o timeout", true);
  }
  if (rc != 0) return Error("lookup " + host + ": " + gai_strerror(rc));
  return AddrInfoPtr(lookup->request.ar_result);
}

int compareAddresses(const SocketAddress& a, const SocketAddress& b) {
  if (a.family() != b.family()) return a.family() == AF_INET ? -1 : 1;
  if (a.family() == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a.storage);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b.storage);
    if (int c = std::memcmp(&x.sin_addr, &y.sin_addr, 4); c != 0) return c;
    return ntohs(x.sin_port) - ntohs(y.sin_port);
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a.storage);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b.storage);
  if (int c = std::memcmp(&x.sin6_addr, &y.sin6_addr, 16); c != 0) return c;
  if (x.sin6_scope_id != y.sin6_scope_id) return x.sin6_scope_id < y.sin6_scope_id ? -1 : 1;
  return ntohs(x.sin6_port) - ntohs(y.sin6_port);
}

Result<UniqueFd> dialOne(int type, const SocketAddress& address, const DialLimit& limit) {
  std::string prefix = std::string("dial ") + networkName(type) + " " + address.text() + ": ";
  if (limit.kind == DialLimit::Kind::ExpiredAlready) return Error(prefix + "i/o timeout", true);
  UniqueFd fd(socket(address.family(), type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Error(prefix + "socket: " + systemErrorText(errno));
  const auto* sa = reinterpret_cast<const sockaddr*>(&address.storage);
  if (connect(fd.get(), sa, address.length) == 0) return fd;
  if (errno != EINPROGRESS) return Error(prefix + "connect: " + systemErrorText(errno));
  SteadyTime deadline = limit.kind == DialLimit::Kind::Deadline
                            ? limit.deadline
                            : steady_clock::now() + std::chrono::hours(24 * 365);
  auto ready = waitReady(fd.get(), POLLOUT, deadline);
  if (!ready.ok()) return wrap(prefix.substr(0, prefix.size() - 2), ready.error());
  if (!*ready) return Error(prefix + "i/o timeout", true);
  int err = 0;
  socklen_t len = sizeof(err);
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return Error(prefix + "connect: " + systemErrorText(err));
  return fd;
}

}  // namespace

Result<bool> waitReady(int fd, short events, SteadyTime deadline) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    int n = poll(&pfd, 1, millisecondsLeft(deadline));
    if (n > 0) return true;
    if (n == 0) {
      if (steady_clock::now() >= deadline) return false;
      continue;  // poll rounds down to whole milliseconds
    }
    if (errno != EINTR) return Error("poll: " + systemErrorText(errno));
  }
}

std::string SocketAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
  inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
  std::string host(buf);
  if (in6.sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    host += "%";
    host += if_indextoname(in6.sin6_scope_id, name) ? name : std::to_string(in6.sin6_scope_id);
  }
  return "[" + host + "]:" + std::to_string(ntohs(in6.sin6_port));
}

void sortEndpoints(std::vector<SocketAddress>& endpoints) {
  std::stable_sort(endpoints.begin(), endpoints.end(),
                   [](const auto& a, const auto& b) { return compareAddresses(a, b) < 0; });
}

std::optional<Result<SocketAddress>> parseIpLiteral(const std::string& host, uint16_t port) {
  SocketAddress address;
  const size_t percent = host.find('%');
  auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
  if (percent == std::string::npos && inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    address.length = sizeof v4;
    return address;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address.storage);
  if (inet_pton(AF_INET6, host.substr(0, percent).c_str(), &v6.sin6_addr) != 1) return std::nullopt;
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  address.length = sizeof v6;
  if (percent != std::string::npos) {
    const std::string zone = host.substr(percent + 1);
    auto index = zoneIndex(zone);
    if (!index) {
      return Result<SocketAddress>(
          Error("zone " + quote(zone) + " of " + host + ": " + systemErrorText(ENODEV)));
    }
    v6.sin6_scope_id = *index;
  }
  return address;
}

Result<std::vector<SocketAddress>> resolveHost(const std::string& host, uint16_t port,
                                               std::optional<SteadyTime> deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  auto found = lookupWithin(host, std::to_string(port), hints, deadline);
  if (!found.ok()) return found.error();
  std::vector<SocketAddress> addresses = collect(found->get());
  if (addresses.empty()) return Error("lookup " + host + ": no such host");
  sortEndpoints(addresses);
  addresses.erase(
      std::unique(addresses.begin(), addresses.end(),
                  [](const auto& a, const auto& b) { return compareAddresses(a, b) == 0; }),
      addresses.end());
  return addresses;
}

Result<UniqueFd> dial(int type, const std::vector<SocketAddress>& addresses,
                      const DialLimit& limit) {
  std::string errors;
  bool allTimedOut = true;
  for (const SocketAddress& address : addresses) {
    auto fd = dialOne(type, address, limit);
    if (fd.ok()) return fd;
    if (!errors.empty()) errors += "\n";
    errors += fd.error().message();
    allTimedOut = allTimedOut && fd.error().isTimeout();
  }
  if (addresses.empty()) return Error("no addresses to dial");
  return Error(errors, allTimedOut);
}

Status sendAll(int fd, std::span<const uint8_t> data, SteadyTime deadline, size_t& sent) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(systemErrorText(errno));
    auto ready = waitReady(fd, POLLOUT, deadline);
    if (!ready.ok()) return ready.error();
    if (!*ready) return Error("i/o timeout", true);
  }
  return {};
}

Status writeSocket(int fd, int type, std::span<const uint8_t> data, SteadyTime deadline) {
  size_t sent = 0;
  if (Status done = sendAll(fd, data, deadline, sent); !done.ok()) {
    return ioError("write", fd, type, done.error().message(), done.error().isTimeout());
  }
  return {};
}

Result<size_t> receiveSome(int fd, int type, std::span<uint8_t> buf, SteadyTime deadline,
                           bool waitFirst) {
  for (bool wait = waitFirst;; wait = true) {
    if (wait) {
      auto ready = waitReady(fd, POLLIN, deadline);
      if (!ready.ok()) return ready.error();
      if (!*ready) return ioError("read", fd, type, "i/o timeout", true);
    }
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return ioError("read", fd, type, systemErrorText(errno));
    }
  }
}

Error streamEnded(int fd, bool partway) {
  return ioError("read", fd, SOCK_STREAM, partway ? "unexpected EOF" : "EOF");
}

}  // namespace tamsevo
