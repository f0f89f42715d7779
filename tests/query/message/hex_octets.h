// Octets written as hex text in the codec tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamsevo {

// Octets from hex text; blanks are ignored.
inline std::vector<uint8_t> hexOctets(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace tamsevo
