#include "tamsevo/query/lookup.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tamsevo/base/saturating.h"
#include "tamsevo/log/run_log.h"
#include "tamsevo/query/address/system_resolvers.h"
#include "tamsevo/query/message/dns_json.h"
#include "tamsevo/query/message/query_builder.h"
#include "tamsevo/query/resolver.h"
#include "tamsevo/query/retry_rule.h"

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

ResolverOptions clientOptions(const LookupSettings& settings) {
  ResolverOptions options;
  options.timeout = settings.timeout;
  options.skipVerify = settings.skipVerify;
  return options;
}

// The resolver of a lookup that reads no -d: the first of the system's resolvers, read afresh for
// every lookup. Nothing, the failure logged, when the system's configuration cannot be used.
std::optional<Result<ResolverAddress>> systemResolverAddress(const LookupSettings& settings,
                                                             bool logged) {
  auto text = firstSystemResolver(settings.resolvConf);
  if (!text.ok()) {
    if (logged) logText("Can't get system resolvers: " + text.error().message() + "\n");
    return std::nullopt;
  }
  return parseResolverAddress(*text);
}

// Opens a client for the lookup's resolver: -d as parsed at start-up, else the system's. Logs why
// when it cannot (unless `logged` is false).
std::optional<OpenClient> openClient(const LookupSettings& settings, bool logged = true) {
  std::optional<Result<ResolverAddress>> system;
  if (!settings.resolver) {
    system = systemResolverAddress(settings, logged);
    if (!system) return std::nullopt;
  }
  const Result<ResolverAddress>& address = settings.resolver ? *settings.resolver : *system;
  if (!address.ok()) {
    if (logged) logText("Can't create an upstream: " + address.error().message() + "\n");
    return std::nullopt;
  }
  return OpenClient(openResolverClient(*address, clientOptions(settings)).release());
}

// The reply of the first attempt that got one under the lookup's retry rule, each failed
// attempt logged; nothing when every attempt failed (failed is then set) or none was made.
// firstExchange, when given, stands in for the first attempt's exchange.
std::optional<dns::Message> exchangeWithRetries(
    ResolverClient& client, const dns::Message& query, const RetryRule& rule, bool& failed,
    const std::function<Result<dns::Message>()>& firstExchange = nullptr) {
  bool first = static_cast<bool>(firstExchange);
  auto attempt = [&]() -> Result<dns::Message> {
    if (!first) return client.exchange(query);
    first = false;
    return firstExchange();
  };
  auto logFailure = [&](const Error& error, int64_t left) {
    failed = left == 0;
    logText(std::string(left == 0 ? "can't" : "Can't") + " make DNS request (attempts left " +
            std::to_string(left) + "): " + error.message() + "\n");
  };
  return attemptInTurn<dns::Message>(rule, attempt, logFailure);
}

// A lookup with its client open and its query built, about to make its attempts.
struct ReadyLookup {
  OpenClient client;
  dns::Message query;
  // The first exchange when a loop drives it; destroyed before the client it belongs to.
  std::unique_ptr<DrivenExchange> driven;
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
  return ReadyLookup{std::move(*client), std::move(*query), nullptr};
}

// The attempts of a lookup and what follows them: the reply's JSON text read back into the
// reduced reply handed to append.
void finishLookup(const LookupSettings& settings, ReadyLookup& lookup,
                  const std::function<void(DnsResponse)>& append,
                  const std::function<Result<dns::Message>()>& firstExchange = nullptr) {
  const RetryRule rule{settings.retries, saturatingMultiply(3, settings.pauseMs)};
  bool failed = false;
  auto reply = exchangeWithRetries(*lookup.client, lookup.query, rule, failed, firstExchange);
  if (failed) return;
  auto json = renderJson(reply ? &*reply : nullptr);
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

}  // namespace

void dnsLookup(const LookupSettings& settings, std::string_view subnet,
               const std::function<void(DnsResponse)>& append) {
  auto lookup = prepareLookup(settings, subnet);
  if (lookup) finishLookup(settings, *lookup, append);
}

bool lookupsRunTogether(const LookupSettings& settings) {
  if (RetryRule{settings.retries, 0}.attempts() == 0) return false;
  auto client = openClient(settings, false);
  return client && (*client)->drivenExchange(false) != nullptr;
}

void dnsLookupsTogether(const LookupSettings& settings, std::span<const std::string> subnets,
                        const std::function<void(DnsResponse)>& append,
                        const std::function<void(std::function<void()>)>& handOff) {
  // Ends the lookup's attempts and closes its client, as dnsLookup closes it before it returns.
  auto rest = [&settings, &append](ReadyLookup& lookup,
                                   const std::function<Result<dns::Message>()>& first) {
    finishLookup(settings, lookup, append, first);
    lookup.driven.reset();
    lookup.client.reset();
  };

  std::vector<std::shared_ptr<ReadyLookup>> waiting;
  waiting.reserve(subnets.size());
  for (const std::string& subnet : subnets) {
    auto ready = prepareLookup(settings, subnet);
    if (!ready) continue;
    auto lookup = std::make_shared<ReadyLookup>(std::move(*ready));
    lookup->driven = lookup->client->drivenExchange(false);
    if (!lookup->driven) {
      handOff([rest, lookup] { rest(*lookup, nullptr); });
      continue;
    }
    lookup->driven->begin(lookup->query);
    waiting.push_back(std::move(lookup));
  }

  // A lookup whose exchange waits no more ends here when it got a reply; any other goes on in a
  // task: a failure, which the next attempt follows after a pause, or the fall-back over TCP.
  auto settle = [&](const std::shared_ptr<ReadyLookup>& lookup) {
    std::optional<Result<dns::Message>> outcome;
    if (lookup->driven->over()) outcome = lookup->driven->finish();
    if (outcome && outcome->ok()) {
      rest(*lookup, [&outcome] { return std::move(*outcome); });
      return;
    }
    handOff([rest, lookup, outcome = std::move(outcome)]() mutable {
      rest(*lookup, [&] { return outcome ? std::move(*outcome) : lookup->driven->finish(); });
    });
  };

  // Ends by the latest deadline of the exchanges' sockets: each round waits for a datagram or the
  // soonest deadline, and an exchange whose deadline passed moves on.
  ExchangeWaiter waiter;
  std::vector<DrivenExchange*> exchanges;
  while (!waiting.empty()) {
    std::erase_if(waiting, [&](const std::shared_ptr<ReadyLookup>& lookup) {
      if (lookup->driven->waitingFor()) return false;
      settle(lookup);
      return true;
    });
    if (waiting.empty()) break;
    exchanges.clear();
    for (const auto& lookup : waiting) exchanges.push_back(lookup->driven.get());
    if (!waiter.wait(exchanges, SteadyTime::max(), [](size_t) {}).ok()) {
      // Each lookup's task then awaits its own reply.
      for (const auto& lookup : waiting) settle(lookup);
      break;
    }
  }
}

bool dnsLookupECH(const LookupSettings& settings) {
  auto client = openClient(settings);
  if (!client) return false;
  dns::Message query = buildHttpsQuery(settings.domain);
  bool failed = false;
  auto reply = exchangeWithRetries(**client, query, RetryRule{settings.retries, 0}, failed);
  if (failed) return false;
  auto json = renderJson(reply ? &*reply : nullptr);
  if (!json.ok()) {
    logText("Can't marshal json: " + json.error().message() + "\n");
    return false;
  }
  logOperands({"Reply with HTTPS RRTYPE:", *json});
  return json->find("\"ECH\"") != std::string::npos;
}

}  // namespace tamsevo
