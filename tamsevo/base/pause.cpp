#include "tamsevo/base/pause.h"

#include <chrono>
#include <thread>

#include "tamsevo/base/saturating.h"

namespace tamsevo {

void pauseMs(int64_t ms) {
  if (ms <= 0) return;
  // A pause beyond what the clock can hold ends on the clock's last time point: never, so the
  // run sleeps until it is interrupted.
  const SteadyTime until = deadlineAfter(std::chrono::milliseconds(ms));
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

}  // namespace tamsevo
