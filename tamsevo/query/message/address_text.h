// The text form in which IP addresses are listed, logged, compared and written into JSON text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tamsevo {

// Dotted decimal for 4 octets and for IPv4-mapped 16 octets (::ffff:a.b.c.d); RFC 5952 text
// for any other 16 octets; "" for none. Other lengths are not addresses and also give "".
std::string addressText(std::span<const uint8_t> octets);
// The same text, appended to `out`.
void appendAddressText(std::string& out, std::span<const uint8_t> octets);

// RFC 5952 text of 16 octets, IPv4-mapped ones included (never dotted).
std::string ipv6Text(std::span<const uint8_t> octets);
// The same text, appended to `out`.
void appendIpv6Text(std::string& out, std::span<const uint8_t> octets);

}  // namespace tamsevo
