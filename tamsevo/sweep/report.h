// The report: the distinct addresses found and whether the domain advertises ECH.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "tamsevo/base/lock_guarded.h"

namespace tamsevo {

// The distinct address texts collected after the sweep, in the order first seen.
extern LockGuarded<std::vector<std::string>> nonDuplicateIPs;

// The ECH probe's result; false until the probe returns.
extern std::atomic<bool> ech;

// Prints the report through the run log, sorting the list in place: the sorted addresses and
// the ECH line, or "No IPs FOUND"; every address line is one message of the operands form.
void resultsShocase();

}  // namespace tamsevo
