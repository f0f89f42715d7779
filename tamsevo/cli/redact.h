// Hiding passwords that a resolver address carries in its user information.
#pragma once

#include <string>
#include <string_view>

namespace tamsevo {

// Returns text with the password of every URL in it ("scheme://user:password@host...")
// replaced by "xxxxx"; text without such a password comes back unchanged.
std::string redactPassword(std::string_view text);

}  // namespace tamsevo
