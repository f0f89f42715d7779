// The runner that suits a map's resolver.
#pragma once

#include <memory>

#include "tamsevo/map/engine/lookup_runner.h"
#include "tamsevo/map/engine/map_settings.h"

namespace tamsevo {

// One loop over kept sockets when every resolver's client can be driven from a loop (plain DNS
// over UDP); else worker threads that each keep one client per resolver.
std::unique_ptr<LookupRunner> lookupRunner(const MapSettings& settings);

}  // namespace tamsevo
