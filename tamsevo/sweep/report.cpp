#include "tamsevo/sweep/report.h"

#include <algorithm>

#include "tamsevo/log/run_log.h"

namespace tamsevo {

LockGuarded<std::vector<std::string>> nonDuplicateIPs;
std::atomic<bool> ech{false};

void resultsShocase() {
  // The lines are made from the list as it stands between two additions, then written in one
  // hold of the log, so two reports never interleave. The list's lock is not held while they
  // are written: a console that blocks the writer must not keep the interrupt exit from it.
  std::vector<std::string> messages;
  {
    auto ips = nonDuplicateIPs.lock();
    if (ips->empty()) {
      messages.push_back("\nNo IPs FOUND\n\n");
    } else {
      std::sort(ips->begin(), ips->end());
      messages.reserve(ips->size() + 2);
      messages.push_back("\n---------------------IPs FOUND---------------------\n\n");
      for (const std::string& ip : *ips) messages.push_back(ip + "\n");
      messages.push_back(std::string("\nECH: ") + (ech.load() ? "true" : "false") + "\n\n");
    }
  }
  logTexts(messages);
}

}  // namespace tamsevo
