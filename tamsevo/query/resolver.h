// The one place that knows every transport: makes the client that a resolver address names.
#pragma once

#include <memory>
#include <string_view>

#include "tamsevo/base/result.h"
#include "tamsevo/query/transport/client.h"

namespace tamsevo {

// Makes the client that the address names; sends nothing yet.
Result<std::unique_ptr<ResolverClient>> openResolverClient(std::string_view address,
                                                           const ResolverOptions& options);

}  // namespace tamsevo
