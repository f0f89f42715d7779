// The time texts of the run log.
#pragma once

#include <string>

namespace tamsevo {

// The default log header of the current local time: "YYYY/MM/DD HH:MM:SS ".
std::string defaultLogHeader();

// The current local time as "2006-01-02 15:04:05.999999999 -0700 MST m=+0.000000000", the last
// part being the seconds since the program started on the monotonic clock.
std::string defaultTimeText();

}  // namespace tamsevo
