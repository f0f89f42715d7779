// Hiding passwords that a resolver address carries in its user information.
#pragma once

#include <string>
#include <string_view>

namespace tamsevo {

// Returns text with the password of every URL in it ("scheme://user:password@host...")
// replaced by "xxxxx". A text without "://" is read as one address of the form
// "user:password@host" (everything before its last "@" is the user information, and its first
// ":" starts the password). Text without such a password comes back unchanged.
std::string redactPassword(std::string_view text);

// The password of an address of the form "user:password@host" without a scheme, as
// redactPassword reads it; empty when it has none.
std::string_view schemelessPassword(std::string_view address);

// Returns text with every "password@" written "xxxxx@", the password also as a double-quoted
// literal would show it; for texts (error messages) made of pieces of an address.
std::string redactPasswordPieces(std::string_view text, std::string_view password);

}  // namespace tamsevo
