/*
 * Turns host names and IP literals into endpoints, connects to the first that accepts, and sends
 * and receives on the socket. Dial is a state machine that tries one address at a time: its owner
 * waits on the socket and reports through writable, expired or waitFailed until the dial is over,
 * then calls take. dial runs that loop blocking. sendAll and receiveWithin wait only when the
 * socket would block, or beforehand if receiveWithin is asked to, while receiveNow does not wait.
 */
#include "tamsevo/query/transport/net/socket.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "tamsevo/base/ip_text.h"
#include "tamsevo/base/system_error.h"
#include "tamsevo/log/quote.h"
#include "tamsevo/platform/host_lookup.h"

namespace tamsevo {
namespace {

using std::chrono::steady_clock;

// "local->remote" for the error texts of a connected socket.
std::string connectionText(SocketHandle socket) {
  std::string text;
  // An end whose address cannot be read is left out, so the error is still worded when the socket
  // is no longer connected.
  if (auto local = localAddress(socket); local.ok()) text = local->text();
  if (auto remote = remoteAddress(socket); remote.ok()) text += "->" + remote->text();
  return text;
}

Error ioError(const char* op, SocketHandle socket, SocketKind kind, const std::string& reason,
              Cause cause = Cause::Other) {
  return Error(
      std::string(op) + " " + networkName(kind) + " " + connectionText(socket) + ": " + reason,
      cause);
}

Error ioError(const char* op, SocketHandle socket, SocketKind kind, const Error& reason) {
  return ioError(op, socket, kind, reason.message(), reason.cause());
}

// The interface index a zone names: its number, or the index of the interface of that name.
std::optional<uint32_t> zoneIndex(const std::string& zone) {
  // Ten digits are enough for UINT32_MAX (4294967295) and keep stoull from overflowing. A larger
  // ten-digit number, such as 4294967296, is looked up as an interface name instead.
  if (!zone.empty() && zone.size() <= 10 &&
      std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t number = std::stoull(zone);
    if (number <= UINT32_MAX) return static_cast<uint32_t>(number);
  }
  return interfaceIndex(zone);
}

// Orders IPv4 before IPv6, then by address octets, scope and port. The family check comes first
// because memcmp needs both addresses to have the same length.
int compareAddresses(const SocketAddress& a, const SocketAddress& b) {
  if (a.isIPv4() != b.isIPv4()) return a.isIPv4() ? -1 : 1;
  const auto x = a.ip(), y = b.ip();
  if (int c = std::memcmp(x.data(), y.data(), x.size()); c != 0) return c;
  if (a.scopeId() != b.scopeId()) return a.scopeId() < b.scopeId() ? -1 : 1;
  return a.port() - b.port();
}

}  // namespace

void sortEndpoints(std::vector<SocketAddress>& endpoints) {
  std::stable_sort(endpoints.begin(), endpoints.end(),
                   [](const auto& a, const auto& b) { return compareAddresses(a, b) < 0; });
}

// Nothing means the host is no IP literal and may be looked up as a name; an error inside means it
// is a literal whose zone names no interface. A literal ending in %2 gets scope 2, and one without
// a zone gets scope 0.
std::optional<Result<SocketAddress>> parseIpLiteral(const std::string& host, uint16_t port) {
  const size_t percent = host.find('%');
  if (percent == std::string::npos) {
    if (auto v4 = parseIPv4(host)) return SocketAddress::fromIp(*v4, port);
  }
  auto v6 = parseIPv6(std::string_view(host).substr(0, percent));
  if (!v6) return std::nullopt;
  uint32_t scope = 0;
  if (percent != std::string::npos) {
    const std::string zone = host.substr(percent + 1);
    auto index = zoneIndex(zone);
    if (!index) {
      return Result<SocketAddress>(
          Error("zone " + quote(zone) + " of " + host + ": " + systemErrorText(ENODEV)));
    }
    scope = *index;
  }
  return SocketAddress::fromIp(*v6, port, scope);
}

Result<std::vector<SocketAddress>> resolveHost(const std::string& host, uint16_t port,
                                               std::optional<SteadyTime> deadline) {
  auto found = lookupHost(host, port, deadline);
  if (!found.ok()) return found.error();
  std::vector<SocketAddress>& addresses = *found;
  if (addresses.empty()) return Error("lookup " + host + ": no such host");
  // Sorting puts equal addresses side by side, which std::unique needs to drop every duplicate. It
  // also puts IPv4 endpoints ahead of IPv6 ones.
  sortEndpoints(addresses);
  addresses.erase(
      std::unique(addresses.begin(), addresses.end(),
                  [](const auto& a, const auto& b) { return compareAddresses(a, b) == 0; }),
      addresses.end());
  return std::move(addresses);
}

// The first attempt starts here, so the dial may already be over, connected or failed, when the
// constructor returns.
Dial::Dial(SocketKind kind, const std::vector<SocketAddress>& addresses, const DialLimit& limit)
    : kind_(kind), addresses_(addresses), limit_(limit) {
  if (addresses_.empty()) {
    failure_ = Error("no addresses to dial");
    over_ = true;
    return;
  }
  startNext();
}

std::string Dial::prefix() const {
  // next_ is already one past the address being tried, so this needs startNext to have run and
  // must be called before the next attempt starts.
  return std::string("dial ") + networkName(kind_) + " " + addresses_[next_ - 1].text() + ": ";
}

// With a Deadline limit this is one fixed time for all the addresses, not renewed for each.
// Otherwise the wait is set a year ahead, so that the system's own connect failure ends it first.
SteadyTime Dial::deadline() const {
  // The system's limit: the connection attempt itself fails when the system gives up.
  return limit_.kind == DialLimit::Kind::Deadline
             ? limit_.deadline
             : steady_clock::now() + std::chrono::hours(24 * 365);
}

// Closes the failed attempt's socket, adds its error as one line of the joined text, and goes on
// to the next address or ends the dial. It and startNext call each other, at most once per
// address.
void Dial::failed(const Error& error) {
  (void)socket_.reset();
  if (!errors_.empty()) errors_ += "\n";
  errors_ += error.message();
  // The joined error keeps a cause that all the attempts share.
  cause_ = next_ == 1 ? error.cause() : cause_ == error.cause() ? cause_ : Cause::Other;
  if (next_ == addresses_.size()) {
    failure_ = Error(errors_, cause_);
    over_ = true;
    return;
  }
  startNext();
}

void Dial::startNext() {
  const SocketAddress& address = addresses_[next_++];
  // No socket is opened in this case: each address fails in turn, so the final error has one
  // time-out line per address.
  if (limit_.kind == DialLimit::Kind::ExpiredAlready) {
    failed(Error(prefix() + "i/o timeout", true));
    return;
  }
  auto socket = openSocket(address, kind_);
  if (!socket.ok()) {
    failed(Error(prefix() + socket.error().message(), socket.error().cause()));
    return;
  }
  socket_ = std::move(*socket);
  auto connected = startConnect(socket_.get(), address);
  if (!connected.ok()) {
    failed(Error(prefix() + connected.error().message(), connected.error().cause()));
    return;
  }
  // Connected at once, with nothing to wait for; otherwise the attempt stays open until writable,
  // expired or waitFailed is called.
  if (*connected) over_ = true;
}

void Dial::writable() {
  if (over_) return;
  // A writable socket only shows that the connect has ended, so its outcome must be asked for
  // before the dial counts as connected.
  if (Status outcome = connectOutcome(socket_.get()); !outcome.ok()) {
    failed(Error(prefix() + outcome.error().message(), outcome.error().cause()));
    return;
  }
  over_ = true;
}

void Dial::expired() {
  if (over_) return;
  failed(Error(prefix() + "i/o timeout", true));
}

void Dial::waitFailed(const Error& error) {
  if (over_) return;
  const std::string text = prefix();
  // The last two characters cut off are the colon and space that prefix ends with.
  failed(wrap(text.substr(0, text.size() - 2), error));
}

Result<UniqueSocket> Dial::take() {
  assert(over_ && "a dial is taken once it is over");
  if (failure_) return *failure_;
  // Ownership of the socket passes to the caller, so a dial is taken only once.
  return std::move(socket_);
}

Result<UniqueSocket> dial(SocketKind kind, const std::vector<SocketAddress>& addresses,
                          const DialLimit& limit) {
  Dial attempt(kind, addresses, limit);
  // Each round ends one address's attempt, and the addresses are few.
  while (!attempt.over()) {
    auto ready = waitReady(attempt.socket(), Readiness::Writable, attempt.deadline());
    if (!ready.ok()) {
      attempt.waitFailed(ready.error());
    } else if (*ready) {
      attempt.writable();
    } else {
      attempt.expired();
    }
  }
  return attempt.take();
}

Status sendAll(SocketHandle socket, std::span<const uint8_t> data, SteadyTime deadline,
               size_t& sent) {
  // Sends first and waits only when the socket is full: of 10 octets it may take 4, block, and
  // take the other 6 after the wait. sent is added to, not set, and on failure still tells how
  // much went out.
  for (size_t done = 0; done < data.size();) {
    const SocketIo io = sendSome(socket, data.subspan(done));
    if (io.kind == SocketIo::Kind::Done) {
      done += io.count;
      sent += io.count;
      continue;
    }
    if (io.kind == SocketIo::Kind::Failed) return socketError("", io.error);
    auto ready = waitReady(socket, Readiness::Writable, deadline);
    if (!ready.ok()) return ready.error();
    if (!*ready) return Error("i/o timeout", true);
  }
  return {};
}

Status writeSocket(SocketHandle socket, SocketKind kind, std::span<const uint8_t> data,
                   SteadyTime deadline) {
  size_t sent = 0;
  if (Status done = sendAll(socket, data, deadline, sent); !done.ok()) {
    return ioError("write", socket, kind, done.error());
  }
  return {};
}

Result<size_t> receiveWithin(SocketHandle socket, SocketKind kind, std::span<uint8_t> buf,
                             SteadyTime deadline, bool waitFirst) {
  // After the first round it always waits, so a socket reported readable that then has nothing to
  // read is waited on again, up to the same deadline.
  for (bool wait = waitFirst;; wait = true) {
    if (wait) {
      auto ready = waitReady(socket, Readiness::Readable, deadline);
      if (!ready.ok()) return ready.error();
      if (!*ready) return ioError("read", socket, kind, "i/o timeout", Cause::Timeout);
    }
    const SocketIo io = receiveSome(socket, kind, buf);
    if (io.kind == SocketIo::Kind::Done) return io.count;
    if (io.kind == SocketIo::Kind::Failed) {
      return ioError("read", socket, kind, socketError("", io.error));
    }
  }
}

Error socketIoError(const char* op, SocketHandle socket, SocketKind kind, const Error& reason) {
  return ioError(op, socket, kind, reason);
}

Result<std::optional<size_t>> receiveNow(SocketHandle socket, SocketKind kind,
                                         std::span<uint8_t> buf) {
  const SocketIo io = receiveSome(socket, kind, buf);
  switch (io.kind) {
    case SocketIo::Kind::Done:
      return std::optional<size_t>(io.count);
    case SocketIo::Kind::WouldBlock:
      // An empty optional means nothing has arrived yet, which callers must keep apart from a
      // count of 0.
      return std::optional<size_t>();
    case SocketIo::Kind::Failed:
      return socketIoError("read", socket, kind, socketError("", io.error));
  }
  // Reached only for a kind outside the three cases, each of which returns.
  return Error("read: unknown outcome");
}

Error streamEnded(SocketHandle socket, bool partway) {
  return ioError("read", socket, SocketKind::Tcp, partway ? "unexpected EOF" : "EOF");
}

}  // namespace tamsevo
