// IP address literals as a resolver address may hold them.
#pragma once

#include <string_view>

namespace tamsevo {

// Whether the text is an IPv4 address in dotted decimal (four parts, no leading zeros) or an
// IPv6 address in any standard text form, optionally followed by "%" and a non-empty zone.
bool isIpLiteral(std::string_view text);

}  // namespace tamsevo
