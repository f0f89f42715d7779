/*
 * Converts IPv4 and IPv6 addresses between text and octets in network order. The parsers go
 * through the text once from left to right and return nothing as soon as a rule is broken.
 * parseIPv6 packs the groups from the front, remembers where "::" stood and opens the gap only at
 * the end. It hands a dotted tail to parseIPv4, as formatIPv6 hands one to formatIPv4.
 */
#include "tamsevo/base/ip_text.h"

#include <algorithm>
#include <cstdio>

namespace tamsevo {
namespace {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view text) {
  std::array<uint8_t, 4> octets{};
  size_t part = 0;
  bool sawDigit = false;
  int parts = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      const unsigned value = octets[part] * 10u + static_cast<unsigned>(c - '0');
      if (sawDigit && octets[part] == 0) return std::nullopt;  // a leading zero
      if (value > 255) return std::nullopt;
      octets[part] = static_cast<uint8_t>(value);
      if (!sawDigit) {
        if (++parts > 4) return std::nullopt;
        sawDigit = true;
      }
    } else if (c == '.' && sawDigit) {
      // Refusing a dot after the fourth number keeps `part` at 3 or less, inside the array, and
      // rejects "1.2.3.4.".
      if (parts == 4) return std::nullopt;
      ++part;
      sawDigit = false;
    } else {
      return std::nullopt;
    }
  }
  if (parts < 4) return std::nullopt;
  return octets;
}

std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view text) {
  std::array<uint8_t, 16> octets{};
  size_t at = 0;              // the next octet to fill
  std::optional<size_t> gap;  // where "::" stands
  size_t pos = 0;
  if (text.empty()) return std::nullopt;
  if (text[0] == ':') {
    if (text.size() < 2 || text[1] != ':') return std::nullopt;
    // The second colon is left for the loop, which finds no digits before it and records the gap
    // at octet 0.
    pos = 1;
  }
  size_t token = pos;  // where the current group began, for an IPv4 tail
  size_t digits = 0;
  unsigned value = 0;
  while (pos < text.size()) {
    const char c = text[pos++];
    if (int digit = hexDigitValue(c); digit >= 0) {
      if (digits == 4) return std::nullopt;
      value = value << 4 | static_cast<unsigned>(digit);
      ++digits;
      continue;
    }
    if (c == ':') {
      token = pos;
      if (digits == 0) {
        // A colon without digits before it completes "::". A second one, as in "1::2::3" or ":::",
        // is refused.
        if (gap) return std::nullopt;
        gap = at;
        continue;
      }
      // A single colon at the end, as in "1:", is refused here; "1::" passes because its last
      // colon takes the branch above.
      if (pos == text.size()) return std::nullopt;
      if (at + 2 > octets.size()) return std::nullopt;
      octets[at++] = static_cast<uint8_t>(value >> 8);
      octets[at++] = static_cast<uint8_t>(value);
      digits = 0;
      value = 0;
      continue;
    }
    if (c == '.' && at + 4 <= octets.size()) {
      // The first decimal number was already read as hex digits, so parsing restarts at `token`.
      // parseIPv4 must accept all the remaining text, which is why the loop can end here.
      auto tail = parseIPv4(text.substr(token));
      if (!tail) return std::nullopt;
      std::copy(tail->begin(), tail->end(), octets.begin() + static_cast<ptrdiff_t>(at));
      at += 4;
      // Clearing this keeps the half-read hex group from being stored after the loop.
      digits = 0;
      break;
    }
    return std::nullopt;
  }
  if (digits > 0) {
    if (at + 2 > octets.size()) return std::nullopt;
    octets[at++] = static_cast<uint8_t>(value >> 8);
    octets[at++] = static_cast<uint8_t>(value);
  }
  if (gap) {
    if (at == octets.size()) return std::nullopt;  // "::" would stand for no group at all
    // For "1::2", `at` is 4 and the gap is 2, so octets 2 and 3 move to 14 and 15 and octets 2 to
    // 13 become zero. Copying backward is needed because the two ranges may overlap.
    const size_t moved = at - *gap;
    std::copy_backward(octets.begin() + static_cast<ptrdiff_t>(*gap),
                       octets.begin() + static_cast<ptrdiff_t>(at), octets.end());
    std::fill(octets.begin() + static_cast<ptrdiff_t>(*gap),
              octets.end() - static_cast<ptrdiff_t>(moved), 0);
    at = octets.size();
  }
  if (at != octets.size()) return std::nullopt;
  return octets;
}

std::string formatIPv4(std::span<const uint8_t, 4> octets) {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
         std::to_string(octets[2]) + "." + std::to_string(octets[3]);
}

std::string formatIPv6(std::span<const uint8_t, 16> octets) {
  unsigned words[8];
  for (size_t i = 0; i < 8; ++i) words[i] = unsigned{octets[2 * i]} << 8 | octets[2 * i + 1];
  // The first longest run of zero words, if it is two or more long.
  int bestBase = -1, bestLength = 0, base = -1, length = 0;
  for (int i = 0; i < 8; ++i) {
    if (words[i] == 0) {
      if (base == -1) base = i, length = 0;
      ++length;
      continue;
    }
    // The strict comparison keeps the earlier of two equally long runs.
    if (base != -1 && length > bestLength) bestBase = base, bestLength = length;
    base = -1;
  }
  // A run that reaches the last word is not closed inside the loop.
  if (base != -1 && length > bestLength) bestBase = base, bestLength = length;
  if (bestLength < 2) bestBase = -1;

  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (bestBase != -1 && i >= bestBase && i < bestBase + bestLength) {
      // This writes one colon; the second comes from the next group's separator, or from the line
      // after the loop when the run reaches the end.
      if (i == bestBase) text += ':';
      continue;
    }
    if (i != 0) text += ':';
    if (i == 6 && bestBase == 0 && (bestLength == 6 || (bestLength == 5 && words[5] == 0xffff))) {
      text += formatIPv4(octets.subspan<12, 4>());
      return text;
    }
    char group[5];
    std::snprintf(group, sizeof group, "%x", words[i]);
    text += group;
  }
  if (bestBase != -1 && bestBase + bestLength == 8) text += ':';
  return text;
}

}  // namespace tamsevo
