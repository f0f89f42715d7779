// Binary-to-text encodings of RFC 4648 (hex, base32hex, base64, base64url) and the
// percent-escape of URLs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/base/result.h"

namespace tamsevo {

// Lower-case hexadecimal, two digits per octet.
std::string hexText(std::span<const uint8_t> octets);

// Appends the low `digits` hexadecimal digits of value, most significant first, in lower case.
void appendHexDigits(std::string& out, uint32_t value, int digits);

// Appends "%" and the octet in two upper-case hexadecimal digits (RFC 3986, section 2.1).
void appendPercentEscape(std::string& out, uint8_t octet);

// The value of one hexadecimal digit of either case, or -1.
int hexDigitValue(char c);

// Base32 with the extended hex alphabet (RFC 4648, section 7), upper case, without padding.
std::string base32HexText(std::span<const uint8_t> octets);

// Base64 (RFC 4648, section 4), with padding.
std::string base64Text(std::span<const uint8_t> octets);
std::string base64Text(std::string_view octets);

// Base64url (RFC 4648, section 5), without padding.
std::string base64UrlText(std::span<const uint8_t> octets);
// The same appended to out.
void appendBase64Url(std::string& out, std::span<const uint8_t> octets);

// Strict unpadded base64url: any other character, a lone character in the last quantum or
// unused trailing bits that are not zero fail with "illegal base64 data at input byte N".
Result<std::vector<uint8_t>> decodeBase64Url(std::string_view text);

}  // namespace tamsevo
