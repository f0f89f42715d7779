#include "tamsevo/query/lookup.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "tamsevo/base/saturating.h"
#include "tamsevo/log/run_log.h"
#include "tamsevo/query/address/system_resolvers.h"
#include "tamsevo/query/message/dns_json.h"
#include "tamsevo/query/message/query_builder.h"
#include "tamsevo/query/resolver.h"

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

Attempts exchangeWithRetries(ResolverClient& client, const dns::Message& query, int64_t retries,
                             int64_t retryPauseMs) {
  for (int64_t left = retries; left >= 0; --left) {
    auto reply = client.exchange(query);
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

void dnsLookup(const LookupSettings& settings, std::string_view subnet,
               const std::function<void(DnsResponse)>& append) {
  auto client = openClient(settings);
  if (!client) return;
  auto query = buildAddressQuery(settings.domain, settings.ipVersion, subnet);
  if (!query.ok()) {
    logText("Invalid SUBNET '" + std::string(subnet) + "': " + query.error().message() + "\n");
    return;
  }
  Attempts attempts = exchangeWithRetries(**client, *query, settings.retries,
                                          saturatingMultiply(3, settings.pauseMs));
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
