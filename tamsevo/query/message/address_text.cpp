/*
 * Turns address octets into text by appending to a caller's string; the functions that return a
 * string start with an empty one and call the appending form. appendAddressText chooses dotted
 * decimal or IPv6 groups by length and IPv4-mapped prefix. appendIpv6Text reads 16 octets without
 * checking the length, so its callers must make sure of it.
 */
#include "tamsevo/query/message/address_text.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace tamsevo {
namespace {

void appendDottedDecimal(std::string& out, std::span<const uint8_t> octets) {
  for (size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) out += '.';
    char digits[3];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), octets[i]);
    out.append(digits, written.ptr);
  }
}

bool isIPv4Mapped(std::span<const uint8_t> octets) {
  return std::all_of(octets.begin(), octets.begin() + 10, [](uint8_t o) { return o == 0; }) &&
         octets[10] == 0xFF && octets[11] == 0xFF;
}

}  // namespace

// RFC 5952 section 4: lower-case groups without leading zeros, the first longest run of two or
// more zero groups shortened to "::".
std::string ipv6Text(std::span<const uint8_t> octets) {
  std::string text;
  appendIpv6Text(text, octets);
  return text;
}

void appendIpv6Text(std::string& out, std::span<const uint8_t> octets) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(octets[2 * i] << 8 | octets[2 * i + 1]);
  int bestStart = -1;
  // Starting at 1 leaves a lone zero group as "0", and the strict comparison below keeps the
  // earlier of two equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    if (i - start > bestLength) {
      bestStart = start;
      bestLength = i - start;
    }
  }
  const size_t start = out.size();
  char group[4];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    // No colon at the start of this address or right after "::"; start is compared because out may
    // already hold other text.
    if (out.size() > start && out.back() != ':') out += ':';
    const auto written = std::to_chars(std::begin(group), std::end(group), groups[i], 16);
    out.append(group, written.ptr);
  }
}

std::string addressText(std::span<const uint8_t> octets) {
  std::string text;
  appendAddressText(text, octets);
  return text;
}

void appendAddressText(std::string& out, std::span<const uint8_t> octets) {
  if (octets.size() == 4) {
    appendDottedDecimal(out, octets);
    return;
  }
  if (octets.size() != 16) return;
  if (isIPv4Mapped(octets)) {
    appendDottedDecimal(out, octets.subspan(12));
    return;
  }
  appendIpv6Text(out, octets);
}

}  // namespace tamsevo
