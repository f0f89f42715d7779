// Host-name resolution by the system's resolver, with a deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/base/saturating.h"
#include "tamsevo/platform/socket.h"

namespace tamsevo {

// The IPv4 and IPv6 addresses that the system gives for host, each with the port, in the
// system's order (possibly repeated). Without a deadline the system's own limits hold; past it
// the lookup fails with "lookup HOST: i/o timeout", marked as a time-out. Other failures read
// "lookup HOST: reason" in the C library's words ("Name or service not known").
Result<std::vector<SocketAddress>> lookupHost(const std::string& host, uint16_t port,
                                              std::optional<SteadyTime> deadline);

}  // namespace tamsevo
