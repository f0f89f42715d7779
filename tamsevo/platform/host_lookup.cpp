#include "tamsevo/platform/host_lookup.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstring>
#include <memory>

#ifdef _WIN32
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tamsevo/base/kept_until_exit.h"
#include "tamsevo/base/lock_guarded.h"
#endif

namespace tamsevo {
namespace {

using std::chrono::steady_clock;

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

addrinfo lookupHints() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  return hints;
}

std::vector<SocketAddress> collect(const addrinfo* list) {
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SocketAddress address;
    std::memcpy(address.raw(), ai->ai_addr,
                std::min<size_t>(ai->ai_addrlen, sizeof address.storage));
    address.length = static_cast<uint32_t>(ai->ai_addrlen);
    out.push_back(address);
  }
  return out;
}

Error lookupError(const std::string& host, int code);

#ifdef _WIN32

// Winsock's getaddrinfo codes, in the words of the C library's gai_strerror on Linux.
std::string lookupErrorText(int code) {
  switch (code) {
    case WSAHOST_NOT_FOUND:
      return "Name or service not known";
    case WSATRY_AGAIN:
      return "Temporary failure in name resolution";
    case WSANO_RECOVERY:
      return "Non-recoverable failure in name resolution";
    case WSANO_DATA:
      return "No address associated with hostname";
    case WSAEAFNOSUPPORT:
      return "ai_family not supported";
    case WSA_NOT_ENOUGH_MEMORY:
      return "Memory allocation failure";
    case WSAEINVAL:
      return "Invalid flags";
    case WSATYPE_NOT_FOUND:
      return "Servname not supported for ai_socktype";
    case WSAESOCKTNOSUPPORT:
      return "ai_socktype not supported";
    case WSANOTINITIALISED:
      return "winsock is not started";
    default:
      break;
  }
  return "lookup error " + std::to_string(code);
}

// One getaddrinfo call on a thread of its own, shared by the caller and that thread: a caller
// that gives up at its deadline leaves the call to finish (Windows' getaddrinfo cannot be
// cancelled) and the thread to the list of abandoned lookups.
struct PendingLookup {
  std::string host;
  std::string service;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int code = 0;
  AddrInfoPtr result;
};

// Lookups still running after their caller gave up, joined by the next lookup that finds them
// done. A system resolver that never answers could pile threads up: past this many still
// running, a lookup with a deadline fails at once as timed out rather than start another.
constexpr size_t kMaxAbandoned = 64;

struct Abandoned {
  std::shared_ptr<PendingLookup> lookup;
  std::thread thread;
};

LockGuarded<std::vector<Abandoned>>& abandonedLookups() {
  static KeptUntilExit<LockGuarded<std::vector<Abandoned>>> list;
  return *list;
}

// Joins the abandoned lookups that have finished; gives how many still run.
size_t reapAbandoned() {
  auto list = abandonedLookups().lock();
  std::erase_if(*list, [](Abandoned& entry) {
    std::lock_guard lock(entry.lookup->mutex);
    if (!entry.lookup->done) return false;
    entry.thread.join();  // it only returns from its function now
    return true;
  });
  return list->size();
}

void runLookup(const std::shared_ptr<PendingLookup>& lookup) {
  const addrinfo hints = lookupHints();
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &hints, &found);
  std::lock_guard lock(lookup->mutex);
  lookup->code = rc;
  lookup->result.reset(found);
  lookup->done = true;
  lookup->finished.notify_all();
}

Result<AddrInfoPtr> lookupWithin(const std::string& host, const std::string& service,
                                 std::optional<SteadyTime> deadline) {
  if (Status started = startSockets(); !started.ok())
    return wrap("lookup " + host, started.error());
  if (!deadline) {
    const addrinfo hints = lookupHints();
    addrinfo* result = nullptr;
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &result); rc != 0) {
      return lookupError(host, rc);
    }
    return AddrInfoPtr(result);
  }
  if (reapAbandoned() >= kMaxAbandoned) return Error("lookup " + host + ": i/o timeout", true);
  auto lookup = std::make_shared<PendingLookup>();
  lookup->host = host;
  lookup->service = service;
  std::thread thread(runLookup, lookup);
  std::unique_lock lock(lookup->mutex);
  if (!lookup->finished.wait_until(lock, *deadline, [&] { return lookup->done; })) {
    lock.unlock();
    abandonedLookups().lock()->push_back({lookup, std::move(thread)});
    return Error("lookup " + host + ": i/o timeout", true);
  }
  lock.unlock();
  thread.join();
  if (lookup->code != 0) return lookupError(host, lookup->code);
  return std::move(lookup->result);
}

Error lookupError(const std::string& host, int code) {
  return Error("lookup " + host + ": " + lookupErrorText(code));
}

#else

Error lookupError(const std::string& host, int code) {
  return Error("lookup " + host + ": " + gai_strerror(code));
}

// Milliseconds left until the deadline; never negative.
int millisecondsLeft(SteadyTime deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// One name lookup of glibc's asynchronous resolver; owns the strings the request points into.
struct AsyncLookup {
  std::string name;
  std::string service;
  addrinfo hints{};
  gaicb request{};
};

Result<AddrInfoPtr> lookupWithin(const std::string& host, const std::string& service,
                                 std::optional<SteadyTime> deadline) {
  if (!deadline) {
    const addrinfo hints = lookupHints();
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
    if (rc != 0) return lookupError(host, rc);
    return AddrInfoPtr(result);
  }
  auto lookup = std::make_unique<AsyncLookup>();
  lookup->name = host;
  lookup->service = service;
  lookup->hints = lookupHints();
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_service = lookup->service.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* requests[1] = {&lookup->request};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr); rc != 0) {
    return lookupError(host, rc);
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
  if (rc != 0) return lookupError(host, rc);
  return AddrInfoPtr(lookup->request.ar_result);
}

#endif

}  // namespace

Result<std::vector<SocketAddress>> lookupHost(const std::string& host, uint16_t port,
                                              std::optional<SteadyTime> deadline) {
  auto found = lookupWithin(host, std::to_string(port), deadline);
  if (!found.ok()) return found.error();
  return collect(found->get());
}

}  // namespace tamsevo
