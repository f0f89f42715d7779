// Pauses of a number of milliseconds, as the programs' pacing options give them.
#pragma once

#include <cstdint>

namespace tamsevo {

// Sleeps ms milliseconds; zero or less is no pause, and a pause beyond what the clock can hold
// lasts until the process ends.
void pauseMs(int64_t ms);

}  // namespace tamsevo
