// The run of tamsevo-map after its command line: grid, resolver, records, picture, exit status.
#pragma once

#include "tamsevo/map/map_options.h"

namespace tamsevo {

// The exit statuses of tamsevo-map.
// 0: the grid is done (failed subnets carry their error).
inline constexpr int kMapDone = 0;
// 1: a signal ended the run, the records or pictures could not be written, or this machine ran
// out of what lookups need.
inline constexpr int kMapInterrupted = 1;
// 2: an unusable command line or input, found before a single query.
inline constexpr int kMapUsage = 2;
// 3: not one subnet got a reply, or the first lookups all failed the same way.
inline constexpr int kMapNoReply = 3;

// Runs the map the options describe and gives the exit status. Call it before any other
// thread exists: it registers the interrupt signals first.
int runMapProgram(const MapOptions& options);

}  // namespace tamsevo
