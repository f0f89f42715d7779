// ASCII character classes that do not depend on the locale.
#pragma once

namespace tamsevo {

// '0' to '9'.
inline bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// 'a' to 'z' and 'A' to 'Z'.
inline bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace tamsevo
