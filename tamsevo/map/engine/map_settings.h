// How a map asks: the question of every lookup, the domains and resolvers, and the limits of
// the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/retry_rule.h"
#include "tamsevo/query/transport/client.h"

namespace tamsevo {

// What every lookup of a map asks, whatever its domain and resolver.
struct SubnetQuestion {
  uint16_t type = 1;         // A (1) or AAAA (28)
  uint16_t ednsSize = 1232;  // the UDP payload size the queries offer
  // Further attempts after a failed exchange; the map does not pause between them.
  RetryRule retry{2, 0};
};

// One resolver of a run: its address, parsed (and its host name resolved) at start-up, and the
// text records name it by.
struct MapResolver {
  ResolverAddress address;
  std::string shown;  // any password hidden
};

struct MapSettings {
  SubnetQuestion question;
  std::vector<std::string> domains;    // asked one after the other, in this order
  std::vector<MapResolver> resolvers;  // each subnet asked of every one, in this order
  ResolverOptions client;              // time-out and certificate checks of every client
  int64_t parallel = 26;               // lookups at once
  // Connections per resolver that carry them, for the transports whose connections carry many
  // queries at once (DoT, DoH, DoQ) or one (HTTP/3, DNSCrypt); nothing for the transport's own
  // default. Plain DNS keeps its own way.
  std::optional<int64_t> connections;
  int64_t rate = 200;  // lookups started per second at most; 0 for no limit
  bool prune = false;  // scope-aware pruning
  // Asks every subnet even when the first lookups all fail the same way.
  bool keepGoing = false;
  // With pruning: subnets asked, of those a covering reply's scope claims, to test the claim.
  int64_t checkScope = 0;
  uint64_t seed = 1;  // picks the subnets that test a claim, so that a run can be repeated
  // A reply whose scope is longer than its subnet's prefix splits the cell into networks of
  // that scope, up to this length (0: no refinement).
  int refineTo = 0;
};

}  // namespace tamsevo
