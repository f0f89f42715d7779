#include "tamsevo/query/message/json_writer.h"

#include <cstdint>

#include "tamsevo/base/encoding.h"
#include "tamsevo/base/utf8.h"

namespace tamsevo {
namespace {

// Printable ASCII that needs no escape; "<", ">" and "&" are escaped to keep the text HTML-safe.
bool standsForItselfInString(uint8_t octet) {
  return octet >= 0x20 && octet < 0x80 && octet != '"' && octet != '\\' && octet != '<' &&
         octet != '>' && octet != '&';
}

}  // namespace

void JsonWriter::string(std::string_view text) {
  out_ += '"';
  for (size_t i = 0; i < text.size();) {
    // A run of octets that stand for themselves goes in at once.
    const size_t begin = i;
    while (i < text.size() && standsForItselfInString(static_cast<uint8_t>(text[i]))) ++i;
    out_.append(text.substr(begin, i - begin));
    if (i == text.size()) break;
    auto octet = static_cast<uint8_t>(text[i]);
    if (octet >= 0x80) {
      size_t length = utf8SequenceLength(text, i);
      if (length == 0) {
        out_ += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript; they are written escaped.
      if (length == 3 && octet == 0xE2 && static_cast<uint8_t>(text[i + 1]) == 0x80 &&
          (static_cast<uint8_t>(text[i + 2]) & 0xFE) == 0xA8) {
        out_ += static_cast<uint8_t>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out_.append(text.substr(i, length));
      }
      i += length;
      continue;
    }
    switch (octet) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        // The other control characters, and "<", ">" and "&".
        out_ += "\\u00";
        appendHexDigits(out_, octet, 2);
        break;
    }
    ++i;
  }
  out_ += '"';
}

}  // namespace tamsevo
