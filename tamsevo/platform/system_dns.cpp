/*
 * Asks Windows for its network adapters and flattens the DNS servers of the usable ones into a
 * single list; elsewhere it gives nothing. The adapter list is fetched into a growing byte buffer,
 * then walked as linked nodes whose addresses are copied out as raw octets.
 */
#include "tamsevo/platform/system_dns.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After the Winsock headers, whose types they use.
#include <iphlpapi.h>
#include <netioapi.h>
#endif

namespace tamsevo {

#ifdef _WIN32

std::optional<Result<std::vector<AdapterDnsServer>>> adapterDnsServers() {
  // The gateway flag is needed by the filter below: without it FirstGatewayAddress stays null and
  // every adapter would be skipped.
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_FRIENDLY_NAME | GAA_FLAG_INCLUDE_GATEWAYS;
  // The list grows between the two calls when an adapter appears: try a few times.
  std::vector<uint8_t> buffer(16 * 1024);
  // Starting from the overflow code lets the first attempt run; a fourth overflow ends in the
  // error return.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    // The call has stored the size it needs in size. Resizing may move the storage, so each
    // attempt takes buffer.data() afresh.
    if (rc == ERROR_BUFFER_OVERFLOW) buffer.resize(size);
  }
  std::vector<AdapterDnsServer> servers;
  // No adapter data counts as success with an empty list.
  if (rc == ERROR_NO_DATA) return Result<std::vector<AdapterDnsServer>>(servers);
  if (rc != NO_ERROR) {
    return Result<std::vector<AdapterDnsServer>>(
        Error("GetAdaptersAddresses: error " + std::to_string(rc)));
  }
  // The nodes and their addresses lie inside buffer, which must stay unchanged during the walk.
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp || adapter->FirstGatewayAddress == nullptr) continue;
    for (auto* dns = adapter->FirstDnsServerAddress; dns; dns = dns->Next) {
      const sockaddr* address = dns->Address.lpSockaddr;
      if (address == nullptr) continue;
      AdapterDnsServer server;
      if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        const auto* octets = reinterpret_cast<const uint8_t*>(&v4->sin_addr);
        server.ip.assign(octets, octets + 4);
      } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        const auto* octets = reinterpret_cast<const uint8_t*>(&v6->sin6_addr);
        if (octets[0] == 0xfe && octets[1] == 0xc0) continue;
        server.ip.assign(octets, octets + 16);
        // An interface index without a name becomes its decimal text, so 12 gives "12"; index 0
        // leaves the zone empty.
        if (v6->sin6_scope_id != 0) {
          char name[IF_NAMESIZE + 1] = {};
          server.zone = if_indextoname(v6->sin6_scope_id, name) ? std::string(name)
                                                                : std::to_string(v6->sin6_scope_id);
        }
      } else {
        continue;
      }
      servers.push_back(std::move(server));
    }
  }
  return Result<std::vector<AdapterDnsServer>>(std::move(servers));
}

#else

std::optional<Result<std::vector<AdapterDnsServer>>> adapterDnsServers() {
  return std::nullopt;
}

#endif

}  // namespace tamsevo
