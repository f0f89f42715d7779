#include "tamsevo/map/engine/runner_factory.h"

#include <utility>

#include "tamsevo/map/engine/loop_runner.h"
#include "tamsevo/map/engine/thread_runner.h"
#include "tamsevo/query/resolver.h"

namespace tamsevo {

std::unique_ptr<LookupRunner> lookupRunner(const MapSettings& settings) {
  auto client = openResolverClient(settings.resolver, settings.client);
  if (client->drivenExchange(true)) {
    return std::make_unique<LoopRunner>(std::move(client), settings);
  }
  (void)client->close();
  return std::make_unique<ThreadRunner>(settings);
}

}  // namespace tamsevo
