// Plain DNS over UDP (with TCP for truncated replies) or over TCP alone.
#pragma once

#include <memory>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/plain_exchange.h"

namespace tamsevo {

// Opens a new socket for every blocking exchange; keeps nothing between them.
class PlainClient final : public ResolverClient {
 public:
  PlainClient(ResolverAddress address, ResolverOptions options);

  Result<dns::Message> exchange(const dns::Message& query) override;
  // Over UDP only: an exchange over TCP alone would hold the loop for its whole length.
  std::unique_ptr<DrivenExchange> drivenExchange(bool keepSocket) override;
  Status close() override { return {}; }

 private:
  PlainTarget target_;
};

}  // namespace tamsevo
