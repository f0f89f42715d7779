/*
 * Parses subnet text into a network and mask of equal length, and counts the leading ones of a
 * mask. parseCidr reads the address first, because its length limits the prefix, then builds the
 * mask octet by octet and clears the host bits.
 */
#include "tamsevo/query/message/cidr.h"

#include <bit>
#include <string>

#include "tamsevo/base/ip_text.h"

namespace tamsevo {
namespace {

// Four decimal parts from 0 to 255 without leading zeros for IPv4, and plain IPv6 text (an IPv4
// tail included) without a zone.
bool parseAddress(std::string_view text, std::vector<uint8_t>& octets) {
  if (auto v4 = parseIPv4(text)) {
    octets.assign(v4->begin(), v4->end());
    return true;
  }
  if (auto v6 = parseIPv6(text)) {
    octets.assign(v6->begin(), v6->end());
    return true;
  }
  return false;
}

bool parsePrefix(std::string_view text, size_t maxBits, size_t& bits) {
  if (text.empty()) return false;
  bits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + static_cast<size_t>(c - '0');
    // Checked after each digit, so a long run of digits stops before bits can overflow.
    if (bits > maxBits) return false;
  }
  return true;
}

}  // namespace

Result<Cidr> parseCidr(std::string_view text) {
  Error invalid("invalid CIDR address: " + std::string(text));
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return invalid;
  }
  Cidr cidr;
  if (!parseAddress(text.substr(0, slash), cidr.Network)) return invalid;
  size_t bits = 0;
  if (!parsePrefix(text.substr(slash + 1), cidr.Network.size() * 8, bits)) return invalid;
  cidr.Mask.assign(cidr.Network.size(), 0);
  for (size_t i = 0; i < cidr.Mask.size(); ++i) {
    size_t here = bits > i * 8 ? std::min<size_t>(8, bits - i * 8) : 0;
    // The low byte of the shifted value holds `here` leading ones: for /20 the third octet has
    // here = 4, and 0xFF00 >> 4 = 0x0FF0 gives 0xF0.
    cidr.Mask[i] = static_cast<uint8_t>(0xFF00 >> here);
    cidr.Network[i] &= cidr.Mask[i];
  }
  return cidr;
}

int prefixLength(std::span<const uint8_t> mask) {
  int bits = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == 0xFF) {
      bits += 8;
      continue;
    }
    int ones = std::countl_one(mask[i]);
    // Bits left after shifting out the leading ones mean a gap: 0xF0 << 4 leaves 0, but 0xF1 << 4
    // leaves 0x10.
    if (static_cast<uint8_t>(mask[i] << ones) != 0) return 0;
    for (size_t j = i + 1; j < mask.size(); ++j) {
      if (mask[j] != 0) return 0;
    }
    return bits + ones;
  }
  return bits;
}

}  // namespace tamsevo
