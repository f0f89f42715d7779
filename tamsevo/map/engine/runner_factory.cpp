#include "tamsevo/map/engine/runner_factory.h"

#include <algorithm>
#include <utility>

#include "tamsevo/map/engine/loop_runner.h"
#include "tamsevo/map/engine/mux_runner.h"
#include "tamsevo/map/engine/thread_runner.h"
#include "tamsevo/query/resolver.h"

namespace tamsevo {
std::unique_ptr<LookupRunner> lookupRunner(const MapSettings& settings) {
  std::vector<std::unique_ptr<QueryMux>> muxes;
  for (const MapResolver& resolver : settings.resolvers) {
    muxes.push_back(
        openQueryMux(resolver.address, settings.client, settings.connections, settings.parallel));
    if (!muxes.back()) break;
  }
  if (!muxes.empty() && muxes.size() == settings.resolvers.size() && muxes.back()) {
    return std::make_unique<MuxRunner>(std::move(muxes), settings);
  }
  muxes.clear();

  std::vector<std::unique_ptr<ResolverClient>> clients;
  bool drivable = true;
  for (const MapResolver& resolver : settings.resolvers) {
    clients.push_back(openResolverClient(resolver.address, settings.client));
    drivable = drivable && clients.back()->drivenExchange(true) != nullptr;
  }
  if (drivable) return std::make_unique<LoopRunner>(std::move(clients), settings);
  for (auto& client : clients) (void)client->close();

  // Workers that each keep one connection per resolver, carrying one query at a time: as many
  // as connections were asked for, never more than lookups at once.
  MapSettings workers = settings;
  if (settings.connections) workers.parallel = std::min(settings.parallel, *settings.connections);
  return std::make_unique<ThreadRunner>(std::move(workers));
}

}  // namespace tamsevo
