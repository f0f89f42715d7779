// The progress line of a map run on a terminal.
#pragma once

#include <string>

#include "tamsevo/map/engine/map_run.h"

namespace tamsevo {

// "done/total, rate, failures, time left" for a run `seconds` old, without line feed:
// "  1200/65536 subnets  5230 q/s  3 failed  12 s left".
std::string progressText(const MapTally& tally, double seconds);

}  // namespace tamsevo
