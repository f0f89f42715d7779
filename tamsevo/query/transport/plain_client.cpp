/*
 * Runs plain DNS exchanges with one resolver, either whole in a blocking call or as objects a loop
 * drives; these refer to target_, so the client must outlive them.
 */
#include "tamsevo/query/transport/plain_client.h"

#include <utility>

namespace tamsevo {

PlainClient::PlainClient(ResolverAddress address, ResolverOptions options)
    : target_{std::move(address), std::move(options), std::nullopt, nullptr} {}

Result<dns::Message> PlainClient::exchange(const dns::Message& query) {
  // With false, the exchange looks up its own endpoints and shares no socket.
  PlainExchange exchange(target_, false);
  exchange.begin(query);
  return exchange.finish();
}

std::unique_ptr<DrivenExchange> PlainClient::drivenExchange(bool keepSocket) {
  if (target_.address.kind != TransportKind::PlainUdp) return nullptr;
  return std::make_unique<PlainExchange>(target_, keepSocket);
}

}  // namespace tamsevo
