// One client-subnet lookup, and the probe for the domain's HTTPS record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tamsevo/base/result.h"
#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/message/dns_response.h"

namespace tamsevo {

// What a lookup or the probe needs from the command line.
struct LookupSettings {
  std::string domain;  // -u
  // -d, parsed once at start-up (or why it does not parse); nothing when -d is empty, and every
  // lookup then picks the first system resolver itself.
  std::optional<Result<ResolverAddress>> resolver;
  int64_t ipVersion = 4;    // -v
  int64_t timeout = 1;      // -t, seconds
  int64_t pauseMs = 10;     // -p
  int64_t retries = 3;      // -r
  bool skipVerify = false;  // -s
  // A resolver configuration file to read instead of the system's configuration.
  std::optional<std::string> resolvConf;
};

// Asks for the domain's addresses as seen from `subnet` and hands the reduced reply to
// `append`; failures are logged. The client is closed before this returns.
void dnsLookup(const LookupSettings& settings, std::string_view subnet,
               const std::function<void(DnsResponse)>& append);

// Whether dnsLookupsTogether runs the first exchanges of its lookups on its own thread: when the
// resolver's client can be driven from a loop, with at least one attempt.
bool lookupsRunTogether(const LookupSettings& settings);

// Runs one lookup per subnet, as dnsLookup would, with the first exchanges of all of them on
// this thread: each first query is sent on its own socket, then the replies are awaited
// together. A lookup whose first exchange ends in a reply is finished here; any other goes on
// in a task given to `handOff`, which must run it elsewhere and at once.
void dnsLookupsTogether(const LookupSettings& settings, std::span<const std::string> subnets,
                        const std::function<void(DnsResponse)>& append,
                        const std::function<void(std::function<void()>)>& handOff);

// Asks for the domain's HTTPS record, logs the reply as JSON text and tells whether it
// advertises an ECH configuration. False on every failure.
bool dnsLookupECH(const LookupSettings& settings);

}  // namespace tamsevo
