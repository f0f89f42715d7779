// Host names of resolver addresses: IDNA conversion and the label rules.
#pragma once

#include <string>
#include <string_view>

#include "tamsevo/base/result.h"

namespace tamsevo {

// Checks a host name that is not an IP address: IDNA conversion, then the length and label
// rules. Gives the name in ASCII form, or "bad domain name %q: ...".
Result<std::string> validateHostName(std::string_view host);

}  // namespace tamsevo
