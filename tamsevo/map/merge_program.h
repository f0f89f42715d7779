// tamsevo-map merge: the records files of a run's shards joined into the run's one record
// stream, and its pictures drawn.
#pragma once

#include "tamsevo/map/merge_options.h"

namespace tamsevo {

// Joins the shards the options name and gives the exit status: 0 joined, 1 the records or
// pictures could not be written, 2 an unusable command line or shards that are not every
// shard of one run, each whole.
int runMergeProgram(const MergeOptions& options);

}  // namespace tamsevo
