#include "tamsevo/sweep/report.h"

#include <algorithm>

#include "tamsevo/cli/run_log.h"

namespace tamsevo {

LockGuarded<std::vector<std::string>> nonDuplicateIPs;
std::atomic<bool> ech{false};

void resultsShocase() {
  // Held to the last line, so a report sees the list between two additions and two reports
  // never interleave.
  auto ips = nonDuplicateIPs.lock();
  if (ips->empty()) {
    logText("\nNo IPs FOUND\n\n");
    return;
  }
  std::sort(ips->begin(), ips->end());
  logText("\n---------------------IPs FOUND---------------------\n\n");
  for (const std::string& ip : *ips) logOperands({ip});
  logText(std::string("\nECH: ") + (ech.load() ? "true" : "false") + "\n\n");
}

}  // namespace tamsevo
