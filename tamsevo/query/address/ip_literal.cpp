#include "tamsevo/query/address/ip_literal.h"

#include <string>

#include "tamsevo/base/ascii.h"
#include "tamsevo/base/ip_text.h"

namespace tamsevo {
namespace {

// Four decimal parts of one to three digits, no leading zeros, each at most 255.
bool isIPv4(std::string_view text) {
  int parts = 0;
  size_t pos = 0;
  while (parts < 4) {
    size_t begin = pos;
    int value = 0;
    while (pos < text.size() && isAsciiDigit(text[pos]) && pos - begin < 3) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    size_t digits = pos - begin;
    if (digits == 0 || value > 255 || (digits > 1 && text[begin] == '0')) return false;
    ++parts;
    if (parts == 4) break;
    if (pos >= text.size() || text[pos] != '.') return false;
    ++pos;
  }
  return pos == text.size();
}

// IPv6 in any standard text form, optionally followed by "%" and a non-empty zone.
bool isIPv6(std::string_view text) {
  size_t percent = text.find('%');
  if (percent != std::string_view::npos && percent + 1 == text.size()) return false;
  if (text.find('\0') != std::string_view::npos) return false;  // the system would stop there
  return parseIPv6(text.substr(0, percent)).has_value();
}

}  // namespace

bool isIpLiteral(std::string_view text) {
  return isIPv4(text) || isIPv6(text);
}

}  // namespace tamsevo
