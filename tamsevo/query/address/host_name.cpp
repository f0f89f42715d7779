#include "tamsevo/query/address/host_name.h"

#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "tamsevo/base/ascii.h"
#include "tamsevo/log/quote.h"

namespace tamsevo {
namespace {

std::string tooLong(std::string_view kind, size_t length, size_t max) {
  return std::string(kind) + " is too long: got " + std::to_string(length) + ", max " +
         std::to_string(max);
}

Error badName(std::string_view kind, std::string_view name, std::string_view inner) {
  return Error("bad " + std::string(kind) + " " + quote(name) + ": " + std::string(inner));
}

// The last label: letters, digits and inner hyphens, not digits alone. Labels are ASCII here:
// names with other characters have been through IDNA.
std::optional<Error> checkTopLevelLabel(std::string_view label) {
  constexpr std::string_view kind = "top-level domain name label";
  if (label.empty()) return badName(kind, label, std::string(kind) + " is empty");
  if (label.size() > 63) return badName(kind, label, tooLong(kind, label.size(), 63));
  bool digitsOnly = true;
  for (size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    bool edge = i == 0 || i + 1 == label.size();
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && (edge || c != '-')) {
      auto rune = static_cast<char32_t>(static_cast<uint8_t>(c));
      return badName(kind, label, "bad " + std::string(kind) + " rune " + quoteRune(rune));
    }
    digitsOnly = digitsOnly && isAsciiDigit(c);
  }
  if (digitsOnly) return badName(kind, label, "all octets are numeric");
  return std::nullopt;
}

struct Idn2Free {
  void operator()(uint8_t* p) const { idn2_free(p); }
};
using Idn2String = std::unique_ptr<uint8_t, Idn2Free>;

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

// One run of libidn2's lookup conversion; the error is the library's own text.
Result<std::string> idnaLookup(const std::string& text, int flags) {
  uint8_t* converted = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(text.c_str()), &converted, flags);
  Idn2String owner(converted);
  if (rc != IDN2_OK) return Error(idn2_strerror(rc));
  return std::string(reinterpret_cast<const char*>(converted));
}

// The length of the UTF-8 sequence that a lead octet starts (1 for anything else).
size_t utf8Length(uint8_t lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Whether the label holds a character that the UTS #46 mapping removes without a trace (a soft
// hyphen, a zero-width space, a variation selector): alone, such a character maps to nothing.
bool holdsIgnoredCharacter(std::string_view label) {
  for (size_t i = 0; i < label.size();) {
    const size_t length = std::min(utf8Length(static_cast<uint8_t>(label[i])), label.size() - i);
    if (length > 1) {
      auto alone = idnaLookup(std::string(label.substr(i, length)), IDN2_NONTRANSITIONAL);
      if (alone.ok() && alone->empty()) return true;
    }
    i += length;
  }
  return false;
}

// The IDNA ("xn--") form of a label that holds non-ASCII characters, by the UTS #46 mapping (so
// letter case is folded). A character that the mapping would drop fails the label instead, with
// the text of the converter that refuses it (IDNA2008 without the mapping).
Result<std::string> idnaLabel(std::string_view label) {
  const std::string text(label);
  auto converted = idnaLookup(text, IDN2_NONTRANSITIONAL);
  if (!converted.ok() || !holdsIgnoredCharacter(label)) return converted;
  auto strict = idnaLookup(text, IDN2_NFC_INPUT | IDN2_NO_TR46);
  if (!strict.ok()) return strict.error();
  return Error("a character would be dropped from the label");
}

// The name with each label that holds non-ASCII characters in its IDNA form; ASCII labels stay
// exactly as they are.
Result<std::string> idnaName(std::string_view name) {
  std::string out;
  for (;;) {
    const size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (isAscii(label)) {
      out += label;
    } else {
      auto converted = idnaLabel(label);
      if (!converted.ok()) return converted.error();
      out += *converted;
    }
    if (dot == std::string_view::npos) return out;
    out += '.';
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<std::string> validateHostName(std::string_view host) {
  constexpr std::string_view kind = "domain name";
  std::string ascii(host);
  // Only labels with non-ASCII characters go through IDNA; the others keep their exact form.
  if (!isAscii(host)) {
    auto converted = idnaName(host);
    if (!converted.ok()) return badName(kind, host, converted.error().message());
    ascii = std::move(*converted);
  }
  if (ascii.empty()) return badName(kind, host, std::string(kind) + " is empty");
  if (ascii.size() > 253) return badName(kind, host, tooLong(kind, ascii.size(), 253));
  std::string_view rest = ascii;
  for (size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
    constexpr std::string_view labelKind = "domain name label";
    std::string_view label = rest.substr(0, dot);
    if (label.empty()) {
      return badName(kind, host, badName(labelKind, label, "domain name label is empty").message());
    }
    if (label.size() > 63) {
      return badName(kind, host,
                     badName(labelKind, label, tooLong(labelKind, label.size(), 63)).message());
    }
    rest.remove_prefix(dot + 1);
  }
  if (auto error = checkTopLevelLabel(rest)) return badName(kind, host, error->message());
  return ascii;
}

}  // namespace tamsevo
