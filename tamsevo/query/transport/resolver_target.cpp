#include "tamsevo/query/transport/resolver_target.h"

#include <algorithm>

#include "tamsevo/log/quote.h"
#include "tamsevo/query/transport/net/time_limits.h"

namespace tamsevo {

Result<std::vector<SocketAddress>> resolverEndpoints(const ResolverAddress& address,
                                                     int64_t timeoutSeconds) {
  auto dialing = [&](const Error& error) {
    return wrap("dialing " + quote(address.hostPort()), error);
  };
  // IP literals never reach the system's resolver, which would refuse a zone name on anything
  // but a link-local address.
  std::vector<SocketAddress> endpoints;
  for (const std::string& ip : address.fixedIps) {
    auto literal = parseIpLiteral(ip, address.port);
    if (!literal) return dialing(Error(ip + " is not an IP address"));
    if (!literal->ok()) return dialing(literal->error());
    endpoints.push_back(**literal);
  }
  if (!endpoints.empty()) {
    sortEndpoints(endpoints);
    return endpoints;
  }
  if (auto literal = parseIpLiteral(address.host, address.port)) {
    if (!literal->ok()) return dialing(literal->error());
    endpoints.push_back(**literal);
    return endpoints;
  }
  auto found = resolveHost(address.host, address.port, lookupDeadline(timeoutSeconds));
  if (!found.ok()) return dialing(wrap("resolving hostname", found.error()));
  return found;
}

PeerIdentity peerIdentity(const ResolverAddress& address, bool skipVerify) {
  PeerIdentity identity{address.host, skipVerify, {}};
  // Opening the address made sure that every hash of a stamp is a SHA-256 one.
  for (const std::vector<uint8_t>& hash : address.certificateHashes) {
    CertificatePin pin{};
    if (hash.size() != pin.size()) continue;
    std::copy(hash.begin(), hash.end(), pin.begin());
    identity.pins.push_back(pin);
  }
  return identity;
}

}  // namespace tamsevo
