// How a map asks: the question of every lookup, the resolver, and the limits of the run.
#pragma once

#include <cstdint>
#include <string>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/retry_rule.h"
#include "tamsevo/query/transport/client.h"

namespace tamsevo {

// What every lookup of a map asks.
struct SubnetQuestion {
  std::string domain;
  std::string resolver;  // the resolver as records name it, any password hidden
  uint16_t type = 1;         // A (1) or AAAA (28)
  uint16_t ednsSize = 1232;  // the UDP payload size the queries offer
  // Further attempts after a failed exchange; the map does not pause between them.
  RetryRule retry{2, 0};
};

struct MapSettings {
  SubnetQuestion question;
  ResolverAddress resolver;  // parsed once, at start-up
  ResolverOptions client;    // time-out and certificate checks of every client
  int64_t parallel = 26;     // lookups at once
  int64_t rate = 200;        // lookups started per second at most; 0 for no limit
  bool prune = false;        // scope-aware pruning
  // Asks every subnet even when the first lookups all fail the same way.
  bool keepGoing = false;
};

}  // namespace tamsevo
