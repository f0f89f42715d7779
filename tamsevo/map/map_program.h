// The run of tamsevo-map after its command line: grid, resolver, records, picture, exit status.
#pragma once

#include "tamsevo/map/map_options.h"

namespace tamsevo {

// The exit statuses of tamsevo-map.
inline constexpr int kMapDone = 0;  // the grid is done (failed subnets carry their error)
inline constexpr int kMapInterrupted =
    1;                               // a signal ended the run, or the records could not be written
inline constexpr int kMapUsage = 2;  // an unusable command line
inline constexpr int kMapNoReply = 3;  // not one subnet got a reply

// Runs the map the options describe and gives the exit status. Call it before any other
// thread exists: it registers the interrupt signals first.
int runMapProgram(const MapOptions& options);

}  // namespace tamsevo
