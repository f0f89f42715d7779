// The system's configured DNS servers and the resolver address chosen from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamsevo/base/result.h"

namespace tamsevo {

// One DNS server: an IP address of 4 or 16 octets, an IPv6 zone (may be empty) and a port.
struct ResolverEndpoint {
  std::vector<uint8_t> ip;
  std::string zone;
  uint16_t port = 53;
};

// The system's DNS servers: the name servers of a resolver configuration file (`path`, or the
// system's own), or on Windows without a path the DNS servers of the network adapters that are
// up and have a gateway. Each has port 53 unless the file gives one; duplicates are dropped;
// IPv4 comes before IPv6, then the order is by address, zone and port. None configured (or no
// file) gives 127.0.0.1:53 and [::1]:53. Errors begin "system resolvers: ".
Result<std::vector<ResolverEndpoint>> systemResolvers(
    const std::optional<std::string>& path = std::nullopt);

// The first system resolver as a resolver address text, "a.b.c.d:53" or "[v6%zone]:53".
Result<std::string> firstSystemResolver(
    const std::optional<std::string>& resolvConfPath = std::nullopt);

}  // namespace tamsevo
