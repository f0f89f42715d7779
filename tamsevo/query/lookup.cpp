#include "tamsevo/query/lookup.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "tamsevo/base/saturating.h"
#include "tamsevo/log/run_log.h"
#include "tamsevo/platform/socket.h"
#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/address/system_resolvers.h"
#include "tamsevo/query/message/dns_json.h"
#include "tamsevo/query/message/query_builder.h"
#include "tamsevo/query/resolver.h"
#include "tamsevo/query/transport/plain_client.h"

namespace tamsevo {
namespace {

// Closes the client on every way out of its owner's scope; the outcome is of no interest.
struct ClientCloser {
  void operator()(ResolverClient* client) const {
    (void)client->close();
    delete client;
  }
};
using OpenClient = std::unique_ptr<ResolverClient, ClientCloser>;

// Chooses the resolver and opens a client for it, logging why when it cannot.
std::optional<OpenClient> openClient(const LookupSettings& settings) {
  auto address = resolverAddress(settings.dns, settings.resolvConf);
  if (!address.ok()) {
    logText("Can't get system resolvers: " + address.error().message() + "\n");
    return std::nullopt;
  }
  ResolverOptions options;
  options.timeout = settings.timeout;
  options.skipVerify = settings.skipVerify;
  auto client = openResolverClient(*address, options);
  if (!client.ok()) {
    logText("Can't create an upstream: " + client.error().message() + "\n");
    return std::nullopt;
  }
  return OpenClient(client->release());
}

// Up to retries + 1 attempts on one client, pausing retryPauseMs after each failed one but
// the last. Nothing is sent when retries is below zero: the reply is then absent.
struct Attempts {
  bool failed = false;
  std::optional<dns::Message> reply;
};

// firstExchange, when given, stands in for the first attempt's exchange.
Attempts exchangeWithRetries(ResolverClient& client, const dns::Message& query, int64_t retries,
                             int64_t retryPauseMs,
                             const std::function<Result<dns::Message>()>& firstExchange = {}) {
  for (int64_t left = retries; left >= 0; --left) {
    auto reply = left == retries && firstExchange ? firstExchange() : client.exchange(query);
    if (reply.ok()) return {false, std::move(*reply)};
    if (left == 0) {
      logText("can't make DNS request (attempts left 0): " + reply.error().message() + "\n");
      return {true, std::nullopt};
    }
    logText("Can't make DNS request (attempts left " + std::to_string(left) +
            "): " + reply.error().message() + "\n");
    pauseMs(retryPauseMs);
  }
  return {false, std::nullopt};
}

}  // namespace

void pauseMs(int64_t ms) {
  if (ms <= 0) return;
  // A pause beyond what the clock can hold ends on the clock's last time point: never, so the
  // run sleeps until it is interrupted.
  const SteadyTime until = deadlineAfter(std::chrono::milliseconds(ms));
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

namespace {

// A lookup with its client open and its query built, about to make its attempts.
struct ReadyLookup {
  OpenClient client;
  dns::Message query;
};

// Opens the lookup's client and builds its query, logging why when either fails.
std::optional<ReadyLookup> prepareLookup(const LookupSettings& settings, std::string_view subnet) {
  auto client = openClient(settings);
  if (!client) return std::nullopt;
  auto query = buildAddressQuery(settings.domain, settings.ipVersion, subnet);
  if (!query.ok()) {
    logText("Invalid SUBNET '" + std::string(subnet) + "': " + query.error().message() + "\n");
    return std::nullopt;
  }
  return ReadyLookup{std::move(*client), std::move(*query)};
}

// The attempts of a lookup and what follows them: the reply's JSON text read back into the
// reduced reply handed to append.
void finishLookup(const LookupSettings& settings, ReadyLookup& lookup,
                  const std::function<void(DnsResponse)>& append,
                  const std::function<Result<dns::Message>()>& firstExchange = {}) {
  Attempts attempts = exchangeWithRetries(*lookup.client, lookup.query, settings.retries,
                                          saturatingMultiply(3, settings.pauseMs), firstExchange);
  if (attempts.failed) return;
  auto json = renderJson(attempts.reply ? &*attempts.reply : nullptr);
  if (!json.ok()) {
    logText("Can't marshal json: " + json.error().message() + "\n");
    return;
  }
  auto response = readDnsResponse(*json);
  if (!response.ok()) {
    logText("Can't unmarshal json: " + response.error().message() + "\n");
    return;
  }
  append(std::move(*response));
}

// A lookup whose first query went out on a socket of its own and whose reply is awaited.
struct WaitingLookup {
  std::shared_ptr<ReadyLookup> lookup;
  PlainClient* plain;
  PendingUdpExchange pending;
};

}  // namespace

void dnsLookup(const LookupSettings& settings, std::string_view subnet,
               const std::function<void(DnsResponse)>& append) {
  auto lookup = prepareLookup(settings, subnet);
  if (lookup) finishLookup(settings, *lookup, append);
}

bool lookupsRunTogether(const LookupSettings& settings) {
  if (settings.retries < 0) return false;
  auto address = resolverAddress(settings.dns, settings.resolvConf);
  if (!address.ok()) return false;
  auto parsed = parseResolverAddress(*address);
  return parsed.ok() && parsed->kind == TransportKind::PlainUdp;
}

void dnsLookupsTogether(const LookupSettings& settings, std::span<const std::string> subnets,
                        const std::function<void(DnsResponse)>& append,
                        const std::function<void(std::function<void()>)>& handOff) {
  std::vector<WaitingLookup> waiting;
  waiting.reserve(subnets.size());
  for (const std::string& subnet : subnets) {
    auto ready = prepareLookup(settings, subnet);
    if (!ready) continue;
    auto lookup = std::make_shared<ReadyLookup>(std::move(*ready));
    auto* plain = dynamic_cast<PlainClient*>(lookup->client.get());
    std::optional<PendingUdpExchange> pending;
    if (plain != nullptr && settings.retries >= 0) pending = plain->startUdp(lookup->query);
    if (!pending) {
      handOff([&settings, &append, lookup] {
        finishLookup(settings, *lookup, append);
        lookup->client.reset();
      });
      continue;
    }
    waiting.push_back({std::move(lookup), plain, std::move(*pending)});
  }

  // Ends a waiting lookup: here when its reply came and ends the exchange, else in a task.
  auto finish = [&](WaitingLookup& item) {
    const bool answered = item.pending.answered(item.lookup->query);
    auto first = std::make_shared<PendingUdpExchange>(std::move(item.pending));
    auto rest = [&settings, &append, plain = item.plain, lookup = std::move(item.lookup), first] {
      finishLookup(settings, *lookup, append,
                   [&] { return plain->finishUdp(lookup->query, std::move(*first)); });
      // Closed here, before the task ends, as dnsLookup closes its client before it returns.
      lookup->client.reset();
    };
    if (answered) {
      rest();
      return;
    }
    handOff(rest);
  };

  // Ends by the latest deadline: each round waits for a datagram or the soonest deadline, and a
  // lookup whose deadline has passed leaves the round after.
  while (!waiting.empty()) {
    const SteadyTime now = std::chrono::steady_clock::now();
    SteadyTime soonest = SteadyTime::max();
    std::vector<WaitingLookup> still;
    still.reserve(waiting.size());
    for (WaitingLookup& item : waiting) {
      // A passed deadline is the task's to meet: it reads the socket once more, then fails.
      if (item.pending.known() || item.pending.deadline() <= now) {
        finish(item);
        continue;
      }
      soonest = std::min(soonest, item.pending.deadline());
      still.push_back(std::move(item));
    }
    waiting = std::move(still);
    if (waiting.empty()) break;
    std::vector<SocketHandle> sockets;
    sockets.reserve(waiting.size());
    for (const WaitingLookup& item : waiting) sockets.push_back(item.pending.socket());
    std::vector<uint8_t> readable(waiting.size());
    if (!waitAnyReadable(sockets, readable, soonest).ok()) {
      // Each lookup's task then awaits its own reply.
      for (WaitingLookup& item : waiting) finish(item);
      break;
    }
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (readable[i]) waiting[i].pending.receive();
    }
  }
}

bool dnsLookupECH(const LookupSettings& settings) {
  auto client = openClient(settings);
  if (!client) return false;
  dns::Message query = buildHttpsQuery(settings.domain);
  Attempts attempts = exchangeWithRetries(**client, query, settings.retries, 0);
  if (attempts.failed) return false;
  auto json = renderJson(attempts.reply ? &*attempts.reply : nullptr);
  if (!json.ok()) {
    logText("Can't marshal json: " + json.error().message() + "\n");
    return false;
  }
  logOperands({"Reply with HTTPS RRTYPE:", *json});
  return json->find("\"ECH\"") != std::string::npos;
}

}  // namespace tamsevo
