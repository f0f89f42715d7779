// The system's configured DNS servers and the resolver address chosen from them.
#pragma once

#include <cstdint>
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

// Reads the name servers of a resolver configuration file: each with port 53, duplicates
// dropped, IPv4 before IPv6, then by address, zone and port. None configured (or no file) gives
// 127.0.0.1:53 and [::1]:53. Errors begin "system resolvers: ".
Result<std::vector<ResolverEndpoint>> systemResolvers(const std::string& path = "/etc/resolv.conf");

// The resolver address text: dnsFlag unchanged when not empty, else the first system resolver
// as "a.b.c.d:53" or "[v6%zone]:53".
Result<std::string> resolverAddress(const std::string& dnsFlag,
                                    const std::string& resolvConfPath = "/etc/resolv.conf");

}  // namespace tamsevo
