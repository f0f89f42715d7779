#include "tamsevo/map/engine/runner_factory.h"

#include <utility>

#include "tamsevo/map/engine/loop_runner.h"
#include "tamsevo/map/engine/thread_runner.h"
#include "tamsevo/query/resolver.h"

namespace tamsevo {

std::unique_ptr<LookupRunner> lookupRunner(const MapSettings& settings) {
  std::vector<std::unique_ptr<ResolverClient>> clients;
  bool drivable = true;
  for (const MapResolver& resolver : settings.resolvers) {
    clients.push_back(openResolverClient(resolver.address, settings.client));
    drivable = drivable && clients.back()->drivenExchange(true) != nullptr;
  }
  if (drivable) return std::make_unique<LoopRunner>(std::move(clients), settings);
  for (auto& client : clients) (void)client->close();
  return std::make_unique<ThreadRunner>(settings);
}

}  // namespace tamsevo
