#include "tamsevo/log/quote.h"

#include <cstdint>

#include "tamsevo/base/encoding.h"
#include "tamsevo/base/utf8.h"

namespace tamsevo {
namespace {

constexpr char32_t kReplacementRune = 0xFFFD;

// Control characters written as a backslash and one letter.
struct ShortEscape {
  char rune;
  char letter;
};
constexpr ShortEscape kShortEscapes[] = {{'\a', 'a'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'},
                                         {'\r', 'r'}, {'\t', 't'}, {'\v', 'v'}};

// One step of UTF-8 decoding: the rune and the bytes it took, or an invalid byte.
struct Decoded {
  char32_t rune;
  size_t width;
  bool valid;
};

// Decodes the rune at the start of text (which is not empty). Overlong forms, surrogates and
// values beyond U+10FFFF are invalid; an invalid sequence counts as its first byte alone.
Decoded decodeRune(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const uint8_t lead = byte(0);
  const Decoded invalid{kReplacementRune, 1, false};
  if (lead < 0x80) return {lead, 1, true};
  if (lead < 0xC2) return invalid;
  if (lead < 0xE0) {
    if (!continuation(1)) return invalid;
    return {static_cast<char32_t>((lead & 0x1F) << 6 | (byte(1) & 0x3F)), 2, true};
  }
  if (lead < 0xF0) {
    if (!continuation(1) || !continuation(2)) return invalid;
    char32_t rune = (lead & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    if (rune < 0x800 || (rune >= 0xD800 && rune <= 0xDFFF)) return invalid;
    return {rune, 3, true};
  }
  if (lead < 0xF5) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return invalid;
    char32_t rune =
        (lead & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    if (rune < 0x10000 || rune > 0x10FFFF) return invalid;
    return {rune, 4, true};
  }
  return invalid;
}

// Appends "\x", "\u" or "\U" and the value in as many lower-case hexadecimal digits.
void appendHexEscape(std::string& out, char letter, uint32_t value, int digits) {
  out += '\\';
  out += letter;
  appendHexDigits(out, value, digits);
}

bool isValidRune(char32_t rune) {
  return rune <= 0x10FFFF && !(rune >= 0xD800 && rune <= 0xDFFF);
}

// Appends one valid rune of a literal closed by quoteChar.
void appendEscapedRune(std::string& out, char32_t rune, char quoteChar) {
  if (rune == static_cast<char32_t>(quoteChar) || rune == '\\') {
    out += '\\';
    out += static_cast<char>(rune);
    return;
  }
  if (isPrintable(rune)) {
    appendUtf8(out, rune);
    return;
  }
  for (const ShortEscape& escape : kShortEscapes) {
    if (rune == static_cast<char32_t>(escape.rune)) {
      out += '\\';
      out += escape.letter;
      return;
    }
  }
  if (rune < ' ' || rune == 0x7F) {
    appendHexEscape(out, 'x', rune, 2);
  } else if (rune < 0x10000) {
    appendHexEscape(out, 'u', rune, 4);
  } else {
    appendHexEscape(out, 'U', rune, 8);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    Decoded decoded = decodeRune(text);
    if (decoded.valid) {
      appendEscapedRune(out, decoded.rune, '"');
    } else {
      appendHexEscape(out, 'x', static_cast<uint8_t>(text[0]), 2);
    }
    text.remove_prefix(decoded.width);
  }
  out += '"';
  return out;
}

std::string quoteRune(char32_t rune) {
  std::string out = "'";
  appendEscapedRune(out, isValidRune(rune) ? rune : kReplacementRune, '\'');
  out += '\'';
  return out;
}

std::string quoteList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += quote(texts[i]);
  }
  out += ']';
  return out;
}

}  // namespace tamsevo
