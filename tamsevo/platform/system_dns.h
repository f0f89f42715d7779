// Where the system keeps the addresses of its DNS servers, read without sending a query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamsevo/base/result.h"

namespace tamsevo {

// The resolver configuration file of systems that have one.
inline constexpr const char* kResolverConfigurationFile = "/etc/resolv.conf";

// One DNS server address of a network adapter: 4 or 16 octets and, for a scoped IPv6 address,
// its zone (the interface's name).
struct AdapterDnsServer {
  std::vector<uint8_t> ip;
  std::string zone;
};

// On Windows, the DNS server addresses of the network adapters that are up and have at least
// one gateway, in the adapters' order, site-local IPv6 ones (fec0::/16 by its first two octets)
// left out; the error is the system's reason. Nothing on systems whose DNS servers are in
// kResolverConfigurationFile.
std::optional<Result<std::vector<AdapterDnsServer>>> adapterDnsServers();

}  // namespace tamsevo
