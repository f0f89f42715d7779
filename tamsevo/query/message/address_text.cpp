#include "tamsevo/query/message/address_text.h"

#include <algorithm>
#include <cstdio>

namespace tamsevo {
namespace {

std::string dottedDecimal(std::span<const uint8_t> octets) {
  std::string text;
  for (size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(octets[i]);
  }
  return text;
}

bool isIPv4Mapped(std::span<const uint8_t> octets) {
  return std::all_of(octets.begin(), octets.begin() + 10, [](uint8_t o) { return o == 0; }) &&
         octets[10] == 0xFF && octets[11] == 0xFF;
}

}  // namespace

// RFC 5952 section 4: lower-case groups without leading zeros, the first longest run of two or
// more zero groups shortened to "::".
std::string ipv6Text(std::span<const uint8_t> octets) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(octets[2 * i] << 8 | octets[2 * i + 1]);
  int bestStart = -1;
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
  std::string text;
  char group[5];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(group, sizeof group, "%x", groups[i]);
    text += group;
  }
  return text;
}

std::string addressText(std::span<const uint8_t> octets) {
  if (octets.size() == 4) return dottedDecimal(octets);
  if (octets.size() != 16) return {};
  if (isIPv4Mapped(octets)) return dottedDecimal(octets.subspan(12));
  return ipv6Text(octets);
}

}  // namespace tamsevo
