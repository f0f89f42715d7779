// Quoted literals of texts and characters, with backslash escapes, for the %q verb.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamsevo {

// A double-quoted literal: printable characters as they are, \a \b \f \n \r \t \v \\ \" escaped,
// other characters as \uXXXX or \UXXXXXXXX, and bytes of invalid UTF-8 as \xNN.
std::string quote(std::string_view text);

// A single-quoted character literal, escaped like quote() but with \' instead of \".
std::string quoteRune(char32_t rune);

// The quoted literals of texts, separated by blanks, inside square brackets: ["a" "b"].
std::string quoteList(const std::vector<std::string>& texts);

// Whether a code point is a printable character: a letter, mark, number, punctuation, symbol or
// the ASCII space. Controls, format characters, other spaces, surrogates, private-use and
// unassigned code points are not.
bool isPrintable(char32_t rune);

}  // namespace tamsevo
