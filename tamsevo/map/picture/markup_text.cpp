/*
 * Turns arbitrary bytes into text that markup can hold, in one pass from left to right. Octets
 * from 0x80 up are judged as whole UTF-8 sequences, and the rest one at a time, so the markup
 * characters are never sought inside a longer sequence.
 */
#include "tamsevo/map/picture/markup_text.h"

#include <cstdint>

#include "tamsevo/base/utf8.h"

namespace tamsevo {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void appendMarkupText(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto octet = static_cast<uint8_t>(text[i]);
    if (octet >= 0x80) {
      const size_t length = utf8SequenceLength(text, i);
      if (length == 0) {
        out += kReplacement;
        // Only one octet is skipped, so a valid sequence right after a bad octet is still kept.
        // Two stray octets in a row give two replacement characters.
        ++i;
        continue;
      }
      const std::string_view sequence = text.substr(i, length);
      // U+FFFE and U+FFFF are not characters of XML.
      const bool nonCharacter = sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF";
      out += nonCharacter ? kReplacement : sequence;
      i += length;
      continue;
    }
    switch (octet) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
      case '\n':
      case '\r':
        out += static_cast<char>(octet);
        break;
      default:
        if (octet < 0x20 || octet == 0x7F) {
          out += kReplacement;
        } else {
          out += static_cast<char>(octet);
        }
        break;
    }
    ++i;
  }
}

std::string markupText(std::string_view text) {
  std::string out;
  appendMarkupText(out, text);
  return out;
}

}  // namespace tamsevo
