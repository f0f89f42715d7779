#include "tamsevo/query/address/resolver_address.h"

#include "tamsevo/log/redact.h"
#include "tamsevo/query/address/dns_stamp.h"
#include "tamsevo/query/address/host_name.h"
#include "tamsevo/query/address/ip_literal.h"
#include "tamsevo/query/address/resolver_url.h"

namespace tamsevo {
namespace {

uint16_t defaultPort(TransportKind kind) {
  switch (kind) {
    case TransportKind::PlainUdp:
    case TransportKind::PlainTcp:
      return 53;
    case TransportKind::Tls:
    case TransportKind::Quic:
      return 853;
    case TransportKind::Https:
    case TransportKind::H3:
    case TransportKind::DnsCrypt:
      return 443;
  }
  return 0;
}

std::optional<TransportKind> kindOfScheme(std::string_view scheme) {
  if (scheme == "udp") return TransportKind::PlainUdp;
  if (scheme == "tcp") return TransportKind::PlainTcp;
  if (scheme == "tls") return TransportKind::Tls;
  if (scheme == "https") return TransportKind::Https;
  if (scheme == "h3") return TransportKind::H3;
  if (scheme == "quic") return TransportKind::Quic;
  return std::nullopt;
}

// The host as given (no brackets) must be an IP address or a valid name; gives the host in
// the form to connect to.
Result<std::string> checkHost(const std::string& host) {
  if (isIpLiteral(host)) return host;
  auto name = validateHostName(host);
  if (!name) return wrap("invalid address " + host, name.error());
  return name;
}

Result<ResolverAddress> parseParts(const UrlParts& parts) {
  std::optional<uint16_t> port;
  if (parts.port) {
    auto parsed = parsePort(*parts.port);
    if (!parsed) return wrap("invalid port " + *parts.port, parsed.error());
    port = *parsed;
  }
  auto host = checkHost(parts.host);
  if (!host) return host.error();
  auto kind = kindOfScheme(parts.scheme);
  if (!kind) return Error("unsupported url scheme: " + parts.scheme);

  ResolverAddress address;
  address.kind = *kind;
  address.scheme = parts.scheme;
  address.user = parts.user;
  address.password = parts.password;
  address.host = std::move(*host);
  address.port = port.value_or(defaultPort(*kind));
  if (*kind == TransportKind::Https || *kind == TransportKind::H3) address.path = parts.path;
  return address;
}

// A stamp's server address: an IP with an optional port, or for the TLS kinds nothing.
Result<ResolverAddress> addressFromStamp(const DnsStamp& stamp) {
  std::optional<std::string> portText;
  std::string ip;
  if (!splitHostPort(stamp.serverAddress, ip, portText)) ip = stamp.serverAddress;
  Error badServer("invalid server stamp address " + stamp.serverAddress);
  std::optional<uint16_t> port;
  if (portText) {
    auto parsed = parsePort(*portText);
    if (!parsed) return badServer;
    port = *parsed;
  }
  // The TLS kinds take host and port from the provider name and may lack a server address.
  std::string tlsScheme;
  switch (stamp.protocol) {
    case StampProtocol::Plain:
    case StampProtocol::DnsCrypt:
      break;
    case StampProtocol::DoH:
      tlsScheme = "https";
      break;
    case StampProtocol::DoT:
      tlsScheme = "tls";
      break;
    case StampProtocol::DoQ:
      tlsScheme = "quic";
      break;
  }
  bool tlsKind = !tlsScheme.empty();
  if (!(tlsKind && ip.empty()) && !isIpLiteral(ip)) return badServer;

  ResolverAddress address;
  if (!tlsKind) {
    address.kind =
        stamp.protocol == StampProtocol::Plain ? TransportKind::PlainUdp : TransportKind::DnsCrypt;
    address.scheme = stamp.protocol == StampProtocol::Plain ? "udp" : "sdns";
    address.host = ip;
    address.port = port.value_or(defaultPort(address.kind));
    address.fixedIps = {ip};
    address.providerName = stamp.providerName;
    address.serverPublicKey = stamp.serverPublicKey;
    return address;
  }
  UrlParts parts;
  parts.scheme = tlsScheme;
  if (!splitHostPort(stamp.providerName, parts.host, parts.port)) {
    parts.host = stamp.providerName;
  }
  // A DoH path is absolute; a stamp may carry it without its leading "/".
  parts.path = stamp.path.empty() || stamp.path[0] == '/' ? stamp.path : "/" + stamp.path;
  auto parsed = parseParts(parts);
  if (!parsed) return parsed;
  parsed->providerName = parsed->host;
  parsed->certificateHashes = stamp.hashes;
  if (!ip.empty()) parsed->fixedIps = {ip};
  return parsed;
}

}  // namespace

Result<ResolverAddress> parseResolverAddress(std::string_view text) {
  if (text.find("://") == std::string_view::npos) {
    // A host with an optional port, read as if "udp://" stood before it.
    UrlParts parts;
    parts.scheme = "udp";
    if (!splitHostPort(text, parts.host, parts.port)) parts.host = text;
    auto parsed = parseParts(parts);
    // Such an address has no user information: "user:password@host" fails as a host and port,
    // and the texts that name its pieces must not show the password.
    if (!parsed) {
      return Error(redactPasswordPieces(parsed.error().message(), schemelessPassword(text)));
    }
    return parsed;
  }
  auto parts = parseUrl(text);
  if (!parts) return wrap("failed to parse " + redactPassword(text), parts.error());
  if (parts->scheme != "sdns") return parseParts(*parts);
  auto stamp = decodeDnsStamp(text);
  if (!stamp) return wrap("failed to parse " + redactPassword(text), stamp.error());
  Status usable = checkStampFields(*stamp);
  if (!usable) return wrap("failed to parse " + redactPassword(text), usable.error());
  return addressFromStamp(*stamp);
}

std::string ResolverAddress::hostPort() const {
  std::string port = std::to_string(this->port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string ResolverAddress::display() const {
  switch (kind) {
    case TransportKind::PlainUdp:
    case TransportKind::DnsCrypt:
      return hostPort();
    case TransportKind::PlainTcp:
      return "tcp://" + hostPort();
    case TransportKind::Tls:
      return "tls://" + hostPort();
    case TransportKind::Quic:
      return "quic://" + hostPort();
    case TransportKind::Https:
    case TransportKind::H3:
      break;
  }
  std::string url = "https://";
  if (!user.empty() || password) {
    url += escapeUserinfo(user);
    if (password) url += ":xxxxx";
    url += "@";
  }
  return url + hostPort() + path;
}

}  // namespace tamsevo
