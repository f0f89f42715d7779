// The runner that suits a map's resolver.
#pragma once

#include <memory>

#include "tamsevo/map/engine/lookup_runner.h"
#include "tamsevo/map/engine/map_settings.h"

namespace tamsevo {

// One loop over clients that carry many queries per connection when every resolver has one (DNS
// over TLS; settings.connections of them each, one by default); one loop over kept sockets when
// every resolver's client can be driven from a loop (plain DNS); else worker threads that each
// keep one client per resolver, as many as settings.connections when given (lowered to
// settings.parallel), each connection carrying one query at a time.
std::unique_ptr<LookupRunner> lookupRunner(const MapSettings& settings);

}  // namespace tamsevo
