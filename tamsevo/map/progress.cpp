/*
 * Builds the progress line with two rates: finished subnets alone give q/s, finished plus inferred
 * give the time left.
 */
#include "tamsevo/map/progress.h"

#include <cmath>

namespace tamsevo {

std::string progressText(const MapTally& tally, double seconds) {
  const size_t done = tally.finished + tally.inferred;
  const double perSecond = seconds > 0 ? static_cast<double>(tally.finished) / seconds : 0;
  std::string text = std::to_string(done) + "/" + std::to_string(tally.total) + " subnets  " +
                     std::to_string(std::llround(perSecond)) + " q/s  " +
                     std::to_string(tally.failed) + " failed";
  const double donePerSecond = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  // With 1000 finished and 200 inferred of 65536 after 10 s, 64336 remain at 120 per second, shown
  // as 537 s.
  if (done > 0 && donePerSecond > 0 && done < tally.total) {
    const double left = static_cast<double>(tally.total - done) / donePerSecond;
    text += "  " + std::to_string(std::llround(std::ceil(left))) + " s left";
  }
  return text;
}

}  // namespace tamsevo
