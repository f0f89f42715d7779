/*
 * Turns octets into hexadecimal, base32hex, base64 and percent-escaped text, and reads hex digits
 * and base64url back. Both base64 alphabets go through one loop, appendBase64With, which the
 * public functions call with their alphabet and padding choice. Base32 encoding and base64url
 * decoding instead collect bits in a small buffer and emit a symbol or octet once enough are
 * there. The decoder accepts exactly one text for each octet sequence, and the functions share no
 * state beyond constant alphabets.
 */
#include "tamsevo/base/encoding.h"

namespace tamsevo {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Base64 of either alphabet; a last partial quantum is padded with "=" when `padded`.
void appendBase64With(std::string& text, const char* alphabet, std::span<const uint8_t> octets,
                      bool padded) {
  // Four characters for each started group of three octets: 4 octets give (4 + 2) / 3 * 4 = 8.
  // Without padding this is an upper bound.
  text.reserve(text.size() + (octets.size() + 2) / 3 * 4);
  for (size_t i = 0; i < octets.size(); i += 3) {
    const size_t rest = octets.size() - i;
    // Octets fill a 24-bit chunk from the top, and missing ones stay zero. A lone 0xFF gives
    // 0xFF0000, so indexes 63 and 48: "/w==" padded, "_w" in the URL alphabet.
    uint32_t chunk = static_cast<uint32_t>(octets[i]) << 16;
    if (rest > 1) chunk |= static_cast<uint32_t>(octets[i + 1]) << 8;
    if (rest > 2) chunk |= octets[i + 2];
    text += alphabet[chunk >> 18 & 0x3F];
    text += alphabet[chunk >> 12 & 0x3F];
    if (rest > 1) {
      text += alphabet[chunk >> 6 & 0x3F];
    } else if (padded) {
      text += '=';
    }
    if (rest > 2) {
      text += alphabet[chunk & 0x3F];
    } else if (padded) {
      text += '=';
    }
  }
}

std::string base64With(const char* alphabet, std::span<const uint8_t> octets, bool padded) {
  std::string text;
  appendBase64With(text, alphabet, octets, padded);
  return text;
}

int base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Error illegalBase64(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string hexText(std::span<const uint8_t> octets) {
  std::string text;
  text.reserve(octets.size() * 2);
  for (uint8_t octet : octets) appendHexDigits(text, octet, 2);
  return text;
}

void appendHexDigits(std::string& out, uint32_t value, int digits) {
  // Bits above the requested digits are dropped. `digits` must not exceed 8, since shifting a
  // 32-bit value by 32 or more is undefined; zero appends nothing.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kLowerHex[value >> shift & 0xF];
}

void appendPercentEscape(std::string& out, uint8_t octet) {
  out += '%';
  out += kUpperHex[octet >> 4];
  out += kUpperHex[octet & 0xF];
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string base32HexText(std::span<const uint8_t> octets) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  std::string text;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t octet : octets) {
    // At most 4 unread bits remain from before, so 12 matter here; older ones shift out of the top
    // harmlessly and the mask below hides the rest.
    buffer = buffer << 8 | octet;
    bits += 8;
    while (bits >= 5) {
      text += kAlphabet[buffer >> (bits - 5) & 0x1F];
      bits -= 5;
    }
  }
  // Leftover bits are filled with zeros on the right: 0xFF gives 31, then 111 becomes 11100 = 28,
  // hence "VS".
  if (bits > 0) text += kAlphabet[buffer << (5 - bits) & 0x1F];
  return text;
}

std::string base64Text(std::span<const uint8_t> octets) {
  return base64With(kBase64Alphabet, octets, true);
}

std::string base64Text(std::string_view octets) {
  return base64Text(std::span(reinterpret_cast<const uint8_t*>(octets.data()), octets.size()));
}

std::string base64UrlText(std::span<const uint8_t> octets) {
  return base64With(kBase64UrlAlphabet, octets, false);
}

void appendBase64Url(std::string& out, std::span<const uint8_t> octets) {
  appendBase64With(out, kBase64UrlAlphabet, octets, false);
}

Result<std::vector<uint8_t>> decodeBase64Url(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int bitCount = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int value = base64UrlValue(text[i]);
    if (value < 0) return illegalBase64(i);
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      out.push_back(static_cast<uint8_t>(bits >> bitCount));
      // Dropping the bits already written leaves only unread ones, which the check after the loop
      // relies on. "_w" yields 0xFF with remainder 0; "_x" leaves 1 and fails at byte 1.
      bits &= (1u << bitCount) - 1;
    }
  }
  // A lone character in the last quantum holds no whole octet.
  if (text.size() % 4 == 1) return illegalBase64(text.size() - 1);
  // Empty text has no bits left, so it never reaches the subtraction and decodes to an empty
  // vector.
  if (bits != 0) return illegalBase64(text.size() - 1);
  return out;
}

}  // namespace tamsevo
