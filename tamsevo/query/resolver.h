// The one place that knows every transport: makes the client that a resolver address names.
#pragma once

#include <memory>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"

namespace tamsevo {

// Makes the client that the address names; sends nothing yet.
std::unique_ptr<ResolverClient> openResolverClient(const ResolverAddress& address,
                                                   const ResolverOptions& options);

}  // namespace tamsevo
