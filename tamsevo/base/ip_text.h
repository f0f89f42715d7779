// IP address text in the forms the C library's inet_pton reads and inet_ntop writes, the same
// on every system.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamsevo {

// Four decimal parts from 0 to 255, without leading zeros; nothing for any other text.
std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view text);

// IPv6 text (RFC 4291 section 2.2, an IPv4 tail included), without a zone; nothing otherwise.
std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view text);

// Dotted decimal of 4 octets.
std::string formatIPv4(std::span<const uint8_t, 4> octets);

// IPv6 text of 16 octets as inet_ntop writes it: lower case, the first longest run of two or
// more zero groups as "::", and an IPv4 tail for IPv4-mapped and IPv4-compatible addresses.
std::string formatIPv6(std::span<const uint8_t, 16> octets);

}  // namespace tamsevo
