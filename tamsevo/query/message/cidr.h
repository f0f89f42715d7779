// Subnet texts in CIDR notation: an address, "/", a prefix length.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tamsevo/base/result.h"

namespace tamsevo {

// A parsed subnet: network address and mask, both 4 octets (IPv4) or 16 (IPv6).
struct Cidr {
  std::vector<uint8_t> Network;
  std::vector<uint8_t> Mask;
};

// Parses "address/prefix": a dotted-decimal IPv4 address (no leading zeros) or an IPv6 address
// without zone, and a decimal prefix of at most 32 or 128. The network keeps only the masked
// bits. Anything else fails with "invalid CIDR address: <text>".
Result<Cidr> parseCidr(std::string_view text);

// The number of leading one bits of a mask; 0 when the mask is not ones followed by zeros.
int prefixLength(std::span<const uint8_t> mask);

}  // namespace tamsevo
