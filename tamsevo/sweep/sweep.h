// The main routine: the ECH probe, the sweep over the subnet grid, the collection and the report.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "tamsevo/base/lock_guarded.h"
#include "tamsevo/query/lookup.h"

namespace tamsevo {

// Every reduced reply of the sweep, appended by the lookup tasks.
extern LockGuarded<std::vector<DnsResponse>> allReplies;

// Set, under the lock of allReplies, when the collection takes the replies over; from then on
// the collection alone turns them into addresses.
extern std::atomic<bool> collectionBegun;

// The subnet texts of the grid in sweep order: a.b.0.0/16 for a, b = 0, 10, ..., 250.
std::vector<std::string> subnetGrid();

// Logs each answer's address for the chosen IP version and adds the new ones to the list.
void collectAddresses(int64_t ipVersion);

// The report of an early exit: when the collection has not begun, first adds the distinct
// addresses of the replies gathered so far to the list (without the collection's lines), so the
// report holds what the lookups have found; then prints the report.
void reportSoFar(int64_t ipVersion);

// Starts the interrupt watcher, probes for ECH, sweeps, collects, reports and exits with 0.
[[noreturn]] void runMainRoutine(const LookupSettings& settings);

}  // namespace tamsevo
