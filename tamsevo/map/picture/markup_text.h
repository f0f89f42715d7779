// Text placed in XML and HTML documents.
#pragma once

#include <string>
#include <string_view>

namespace tamsevo {

// Appends text as XML/HTML character data that is also safe inside a quoted attribute: the five
// markup characters as entities, and what no XML document may hold (invalid UTF-8, control
// characters other than tab, line feed and carriage return, U+FFFE and U+FFFF) as U+FFFD.
// Answers and error texts come from the network, so nothing in them may end an element.
void appendMarkupText(std::string& out, std::string_view text);

// The same, as a new string.
std::string markupText(std::string_view text);

}  // namespace tamsevo
