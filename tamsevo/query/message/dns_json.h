// The JSON text of a DNS message.
#pragma once

#include <string>

#include "tamsevo/base/result.h"
#include "tamsevo/query/message/dns_message.h"

namespace tamsevo {

// Compact JSON text of a reply: the header fields, then the sections with every record in the
// fields of its kind; nullptr (no reply) gives "null". Fails only for an address field that
// holds neither 0, 4 nor 16 octets, or a record whose fields do not fit its kind.
Result<std::string> renderJson(const dns::Message* reply);

}  // namespace tamsevo
