// UTF-8: the encoding of a code point and the length of a valid sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamsevo {

// Appends the UTF-8 encoding of a code point (at most U+10FFFF, no surrogate) to out.
inline void appendUtf8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | rune >> 6);
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | rune >> 12);
    out += static_cast<char>(0x80 | (rune >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | rune >> 18);
    out += static_cast<char>(0x80 | (rune >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (rune >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

// The length of the valid UTF-8 sequence (RFC 3629) that starts at text[i], or 0 when the octet
// there does not start one.
size_t utf8SequenceLength(std::string_view text, size_t i);

}  // namespace tamsevo
