// DNS stamps: one "sdns://" text that carries a resolver's protocol, address, names and keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/base/result.h"

namespace tamsevo {

// The protocols a stamp may name; relays and oblivious DNS-over-HTTPS are not supported.
enum class StampProtocol : uint8_t { Plain = 0, DnsCrypt = 1, DoH = 2, DoT = 3, DoQ = 4 };

// The fields of one decoded stamp, as the stamp holds them.
struct DnsStamp {
  StampProtocol protocol = StampProtocol::Plain;
  uint64_t props = 0;                    // informal properties (DNSSEC, no logs, no filter)
  std::string serverAddress;             // "ip", "ip:port", "[v6]:port"; may be empty or ":port"
  std::vector<uint8_t> serverPublicKey;  // DNSCrypt: the provider's public key
  std::string providerName;              // DNSCrypt provider name, or "host[:port]" for TLS
  std::string path;                      // DNS over HTTPS: the request path
  std::vector<std::vector<uint8_t>> hashes;  // TLS kinds: certificate hashes
  std::vector<std::string> bootstrapIps;     // TLS kinds: resolvers suggested for the host name
};

// Decodes "sdns://" followed by the unpadded base64url payload (scheme matched without case).
Result<DnsStamp> decodeDnsStamp(std::string_view text);

// Refuses a stamp whose fields cannot be used as they promise: a certificate hash other than 32
// octets (SHA-256), or for DNSCrypt a provider public key other than 32 octets or a provider
// name that is empty or not a DNS name of letters, digits, "-" and "_" (a final "." allowed).
Status checkStampFields(const DnsStamp& stamp);

}  // namespace tamsevo
