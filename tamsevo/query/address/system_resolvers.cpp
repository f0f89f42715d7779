/*
 * Finds the DNS servers the system is set up to use and picks one as resolver text. Servers come
 * from a given file, the network adapters or the default configuration file; each name server in a
 * file goes through parseEntry, which relies on parseIP and parsePort. systemResolvers puts
 * loopback defaults into an empty list, sorts it and removes duplicates, and firstSystemResolver
 * formats the front element. A failure ends the search and comes back as an Error with the common
 * prefix.
 */
#include "tamsevo/query/address/system_resolvers.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <tuple>

#include "tamsevo/base/ip_text.h"
#include "tamsevo/platform/files.h"
#include "tamsevo/platform/system_dns.h"
#include "tamsevo/query/message/address_text.h"

namespace tamsevo {

namespace {

constexpr std::string_view kPrefix = "system resolvers: ";

Error discoveryError(const std::string& text) {
  return Error(std::string(kPrefix) + text);
}

// A bare IP address (IPv6 possibly with a non-empty zone after "%").
std::optional<ResolverEndpoint> parseIP(std::string_view text) {
  ResolverEndpoint endpoint;
  size_t percent = text.find('%');
  std::string_view address = text.substr(0, percent);
  if (percent == std::string_view::npos) {
    if (auto v4 = parseIPv4(address)) {
      endpoint.ip.assign(v4->begin(), v4->end());
      return endpoint;
    }
  }
  auto v6 = parseIPv6(address);
  if (!v6) return std::nullopt;
  if (percent != std::string_view::npos) {
    endpoint.zone = text.substr(percent + 1);
    if (endpoint.zone.empty()) return std::nullopt;
  }
  endpoint.ip.assign(v6->begin(), v6->end());
  return endpoint;
}

std::optional<uint16_t> parsePort(std::string_view text) {
  // Five digits reach 99999 at most, so value cannot overflow before the range check: "65535"
  // passes, "65536" does not. Leading zeros count towards the five, and "00053" gives 53.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// "ip", "ipv4:port" or "[ipv6]:port"; a bare address gets port 53.
std::optional<ResolverEndpoint> parseEntry(std::string_view text) {
  // The whole text is tried as an address first, so the unbracketed "fe80::1:53" is an IPv6
  // address ending in group 53, with the default port, and not fe80::1 with a port.
  if (auto endpoint = parseIP(text)) return endpoint;
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = parsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  // The size check keeps a lone "[" from counting as both brackets, which would make size() - 2
  // wrap around.
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto endpoint = parseIP(host);
  if (!endpoint) return std::nullopt;
  // An IPv6 address with a port must be in brackets; an IPv4 one must not.
  if ((endpoint->ip.size() == 16) != bracketed) return std::nullopt;
  endpoint->port = *port;
  return endpoint;
}

bool lessEndpoint(const ResolverEndpoint& a, const ResolverEndpoint& b) {
  if (a.ip.size() != b.ip.size()) return a.ip.size() < b.ip.size();  // IPv4 first
  return std::tie(a.ip, a.zone, a.port) < std::tie(b.ip, b.zone, b.port);
}

// Compares the same three fields as lessEndpoint, so equal endpoints are neighbours after the
// sort; a field added to one must be added to the other.
bool sameEndpoint(const ResolverEndpoint& a, const ResolverEndpoint& b) {
  return a.ip == b.ip && a.zone == b.zone && a.port == b.port;
}

// The name servers of a resolver configuration file; none for a file that is not there.
Result<std::vector<ResolverEndpoint>> fileResolvers(const std::string& path) {
  auto content = readFileIfPresent(path);
  if (!content.ok()) return discoveryError(content.error().message());
  std::vector<ResolverEndpoint> endpoints;
  if (!*content) return endpoints;
  std::string_view rest = **content;
  for (int lineNumber = 1; !rest.empty(); ++lineNumber) {
    // A line keeps its line feed; a NUL ends its text.
    const size_t end = std::min(rest.find('\n'), rest.size() - 1);
    // A last line without a line feed ends at its last character, because min then picks size() -
    // 1; rest is not empty here, so that cannot wrap.
    std::string_view text = rest.substr(0, end + 1);
    rest.remove_prefix(end + 1);
    text = text.substr(0, text.find('\0'));
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    constexpr std::string_view keyword = "nameserver";
    if (!text.starts_with(keyword)) continue;
    text.remove_prefix(keyword.size());
    if (text.empty() || (text[0] != ' ' && text[0] != '\t')) continue;
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) continue;
    text.remove_prefix(begin);
    std::string_view entry = text.substr(0, text.find_first_of(" \t\r\n;#"));
    if (entry.empty()) continue;
    auto endpoint = parseEntry(entry);
    // One bad entry fails the whole file, and the good ones before it are dropped too.
    if (!endpoint) {
      return discoveryError(path + ":" + std::to_string(lineNumber) + ": nameserver \"" +
                            std::string(entry) + "\": address is neither ip, nor ip:port");
    }
    endpoints.push_back(std::move(*endpoint));
  }
  return endpoints;
}

// The system's own configuration: the network adapters' DNS servers where the system keeps
// them there, else its resolver configuration file.
Result<std::vector<ResolverEndpoint>> configuredResolvers() {
  auto adapters = adapterDnsServers();
  // Only an empty optional leads to the file; an adapter list that is present but has no servers
  // stays empty and later gets the loopback defaults.
  if (!adapters) return fileResolvers(kResolverConfigurationFile);
  if (!adapters->ok()) return discoveryError(adapters->error().message());
  std::vector<ResolverEndpoint> endpoints;
  for (AdapterDnsServer& server : **adapters) {
    endpoints.push_back(ResolverEndpoint{std::move(server.ip), std::move(server.zone), 53});
  }
  return endpoints;
}

}  // namespace

Result<std::vector<ResolverEndpoint>> systemResolvers(const std::optional<std::string>& path) {
  auto configured = path ? fileResolvers(*path) : configuredResolvers();
  if (!configured.ok()) return configured.error();
  std::vector<ResolverEndpoint>& endpoints = *configured;
  if (endpoints.empty()) {
    endpoints.push_back(ResolverEndpoint{{127, 0, 0, 1}, "", 53});
    endpoints.push_back(ResolverEndpoint{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "", 53});
  }
  std::sort(endpoints.begin(), endpoints.end(), lessEndpoint);
  endpoints.erase(std::unique(endpoints.begin(), endpoints.end(), sameEndpoint), endpoints.end());
  return std::move(endpoints);
}

Result<std::string> firstSystemResolver(const std::optional<std::string>& resolvConfPath) {
  auto endpoints = systemResolvers(resolvConfPath);
  if (!endpoints) return endpoints.error();
  // front() needs no check, as systemResolvers adds the loopback pair to an empty list.
  const ResolverEndpoint& first = endpoints->front();
  std::string port = std::to_string(first.port);
  if (first.ip.size() == 4) {
    return std::to_string(first.ip[0]) + "." + std::to_string(first.ip[1]) + "." +
           std::to_string(first.ip[2]) + "." + std::to_string(first.ip[3]) + ":" + port;
  }
  // ipv6Text and not addressText, which would write an IPv4-mapped address in dotted form.
  std::string host = ipv6Text(first.ip);
  if (!first.zone.empty()) host += "%" + first.zone;
  return "[" + host + "]:" + port;
}

}  // namespace tamsevo
