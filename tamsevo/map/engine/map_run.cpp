#include "tamsevo/map/engine/map_run.h"

#include <algorithm>
#include <chrono>

#include "tamsevo/map/engine/runner_factory.h"
#include "tamsevo/map/engine/subnet_lookup.h"

namespace tamsevo {
namespace {

using std::chrono::steady_clock;

constexpr auto kProgressEvery = std::chrono::milliseconds(100);
// How many lookups (all of a smaller grid) judge whether the resolver serves the run at all.
constexpr size_t kJudgedLookups = 32;

// Failures that the next attempt, or the next subnet, would meet again.
bool persistent(Cause cause) {
  switch (cause) {
    case Cause::Timeout:
    case Cause::Refused:
    case Cause::Unreachable:
    case Cause::Certificate:
      return true;
    case Cause::Other:
    case Cause::LocalResource:
      return false;
  }
  return false;
}

const char* causeText(Cause cause) {
  switch (cause) {
    case Cause::Timeout:
      return "no reply in time";
    case Cause::Refused:
      return "refused";
    case Cause::Unreachable:
      return "unreachable";
    case Cause::Certificate:
      return "certificate refused";
    case Cause::Other:
    case Cause::LocalResource:
      break;
  }
  return "failed";
}

// No more workers (threads, sockets) than the grid has subnets.
MapSettings forGrid(MapSettings settings, const Grid& grid) {
  settings.parallel = std::clamp<int64_t>(settings.parallel, 1,
                                          static_cast<int64_t>(std::max<size_t>(grid.size(), 1)));
  return settings;
}

}  // namespace

MapRun::MapRun(const Grid& grid, MapSettings settings, std::function<void(MapRecord&&)> write,
               std::function<void()> flush,
               std::function<void(const MapTally&, SteadyTime)> progress)
    : grid_(grid),
      settings_(forGrid(std::move(settings), grid)),
      runner_(lookupRunner(settings_)),
      write_(std::move(write)),
      flush_(std::move(flush)),
      progress_(std::move(progress)) {
  tally_.total = grid.size();
}

RunEnd MapRun::run() {
  const SteadyTime started = steady_clock::now();
  std::unique_ptr<AskOrder> order = settings_.prune ? pruningOrder(grid_) : gridOrder(grid_);
  ReorderBuffer reorder([this](MapRecord&& record) {
    write_(std::move(record));
    ++tally_.written;
  });
  const auto parallel = static_cast<size_t>(std::max<int64_t>(1, settings_.parallel));
  const auto interval = settings_.rate > 0
                            ? std::chrono::nanoseconds(std::chrono::seconds(1)) / settings_.rate
                            : std::chrono::nanoseconds(0);
  SteadyTime nextStart = started;
  SteadyTime nextProgress = started;
  size_t inFlight = 0;
  std::vector<FinishedLookup> finished;
  auto endEarly = [&](RunEnd end) {
    keepUnwritten(finished, reorder);
    if (progress_) progress_(tally_, started);
    return end;
  };
  while (tally_.written < grid_.size()) {
    // Start what the limits allow: `parallel` at once, one each `interval`.
    SteadyTime wakeAt = SteadyTime::max();
    const SteadyTime now = steady_clock::now();
    while (inFlight < parallel) {
      if (now < nextStart) {
        wakeAt = nextStart;
        break;
      }
      auto index = order->next();
      if (!index) break;
      runner_->start(*index, grid_.at(*index));
      ++inFlight;
      ++tally_.asked;
      if (interval.count() > 0) nextStart = std::max(nextStart, now) + interval;
    }
    if (progress_) {
      if (now >= nextProgress) {
        progress_(tally_, started);
        nextProgress = now + kProgressEvery;
      }
      wakeAt = std::min(wakeAt, nextProgress);
    }

    finished.clear();
    // Stopped: what finished is kept for the picture, nothing more is written.
    if (!runner_->collect(wakeAt, finished)) return endEarly(RunEnd::kStopped);
    for (size_t i = 0; i < finished.size(); ++i) {
      --inFlight;
      if (auto end = take(finished[i], *order, reorder)) {
        finished.erase(finished.begin(), finished.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return endEarly(*end);
      }
    }
    if (!finished.empty() && flush_) flush_();
  }
  if (progress_) progress_(tally_, started);
  return RunEnd::kDone;
}

std::optional<RunEnd> MapRun::take(FinishedLookup& done, AskOrder& order, ReorderBuffer& reorder) {
  ++tally_.finished;
  const bool replied = done.record.rcode.has_value();
  ++(replied ? tally_.replied : tally_.failed);
  if (!replied) lastError_ = done.record.error.value_or("");
  const std::optional<int> scope = coversOthers(done.record) ? done.record.scope : std::nullopt;
  for (size_t covered : order.answered(done.index, scope)) {
    reorder.put(covered, inferredRecord(grid_.at(covered), done.record));
    ++tally_.inferred;
  }
  reorder.put(done.index, std::move(done.record));

  if (!replied && done.cause == Cause::LocalResource) {
    endReason_ = "this machine ran out of what a lookup needs: " + lastError_;
    return RunEnd::kLocalFault;
  }
  // The first lookups judge the resolver: when every one of them failed for one cause that
  // retrying does not mend, the rest would take as long to fail the same way.
  const size_t judged = std::min(kJudgedLookups, grid_.size());
  if (!oneFailure_ || tally_.finished > judged) return std::nullopt;
  oneFailure_ =
      !replied && persistent(done.cause) && (tally_.finished == 1 || done.cause == failureCause_);
  failureCause_ = done.cause;
  if (!oneFailure_ || tally_.finished < judged || settings_.keepGoing) return std::nullopt;
  endReason_ = "the first " + std::to_string(judged) + " lookups all failed (" +
               causeText(failureCause_) + "), the last with: " + lastError_;
  return RunEnd::kGaveUp;
}

void MapRun::keepUnwritten(std::vector<FinishedLookup>& finished, const ReorderBuffer& reorder) {
  for (FinishedLookup& done : finished) unwritten_.emplace_back(done.index, std::move(done.record));
  for (auto [index, record] : reorder.held()) unwritten_.emplace_back(index, *record);
  std::sort(unwritten_.begin(), unwritten_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::vector<MapRecord> MapRun::unwritten() const {
  std::vector<MapRecord> out;
  out.reserve(unwritten_.size());
  for (const auto& [index, record] : unwritten_) out.push_back(record);
  return out;
}

}  // namespace tamsevo
