// A resolver address as the user writes it: parsing, validation and the text that names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/base/result.h"

namespace tamsevo {

// The kind of DNS client an address asks for.
enum class TransportKind { PlainUdp, PlainTcp, Tls, Https, H3, Quic, DnsCrypt };

// One parsed and validated resolver address.
struct ResolverAddress {
  TransportKind kind = TransportKind::PlainUdp;
  std::string scheme;                    // lower case; "udp" for an address without scheme
  std::string user;                      // user information, decoded; empty when none
  std::optional<std::string> password;   // present when the user information has one
  std::string host;                      // no brackets; IPv6 may carry "%zone"; IDNA as xn--
  uint16_t port = 0;                     // the given port, or the kind's default
  std::string path;                      // https / h3 only; as given (may be empty)
  std::vector<std::string> fixedIps;     // stamp server address: the only one, never resolved
  std::string providerName;              // stamp: DNSCrypt provider name / TLS server name
  std::vector<uint8_t> serverPublicKey;  // DNSCrypt stamp: the provider's public key
  // DoH, DoT or DoQ stamp: SHA-256 hashes of certificates' to-be-signed parts, one of which the
  // presented chain must hold.
  std::vector<std::vector<uint8_t>> certificateHashes;

  // "host:port", an IPv6 host in square brackets.
  std::string hostPort() const;
  // The address as error texts and log lines name it, any password written "xxxxx".
  std::string display() const;
};

// Parses and validates a resolver address text (with or without scheme, or a DNS stamp).
Result<ResolverAddress> parseResolverAddress(std::string_view text);

}  // namespace tamsevo
