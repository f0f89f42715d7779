/*
 * Asks a resolver about the subnets of a grid from a pool of threads and writes the records in
 * grid order. The thread that calls run() coordinates: it picks and paces grid indexes and queues
 * them in jobs_, workers look them up and return records through done_, and run() passes those
 * through a reorder buffer to the writer. mutex_ guards the two queues and the stopped_ and
 * closed_ flags; the tallies and unwritten_ belong to run()'s thread and take no lock. stop() may
 * come from another thread, and the destructor ends the workers.
 */
#include "tamsevo/map/map_run.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "tamsevo/map/ask_order.h"
#include "tamsevo/map/reorder.h"
#include "tamsevo/query/resolver.h"

namespace tamsevo {
namespace {

using std::chrono::steady_clock;

constexpr auto kProgressEvery = std::chrono::milliseconds(100);

}  // namespace

MapRun::MapRun(const Grid& grid, MapSettings settings, std::function<void(MapRecord&&)> write,
               std::function<void()> flush,
               std::function<void(const MapTally&, SteadyTime)> progress)
    : grid_(grid),
      settings_(std::move(settings)),
      write_(std::move(write)),
      flush_(std::move(flush)),
      progress_(std::move(progress)) {
  tally_.total = grid.size();
}

// Workers leave only once jobs_ is empty, so the joins wait for lookups in flight and for jobs
// still queued. The flag is set under the lock so that a worker about to sleep cannot miss it.
MapRun::~MapRun() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  jobReady_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

// Only raises a flag and wakes run(); lookups in flight go on. It locks a mutex, so call it from a
// thread, not from a signal handler.
void MapRun::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  doneReady_.notify_all();
}

// Blocks until there is a job. False means closed with nothing left, and the worker should end.
bool MapRun::takeJob(size_t& index) {
  std::unique_lock lock(mutex_);
  jobReady_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
  if (jobs_.empty()) return false;
  index = jobs_.front();
  jobs_.pop_front();
  return true;
}

void MapRun::finish(size_t index, MapRecord record) {
  {
    std::lock_guard lock(mutex_);
    done_.push_back({index, std::move(record)});
  }
  doneReady_.notify_one();
}

void MapRun::work() {
  // The worker's one client, made at its first lookup and kept for all the others, so a grid
  // costs one connection (one handshake) per worker rather than one per subnet.
  std::unique_ptr<ResolverClient> client;
  for (size_t index; takeJob(index);) {
    const Subnet subnet = grid_.at(index);
    if (!client) {
      auto made = openResolverClient(settings_.resolver, settings_.client);
      // The subnet gets a record with the error and no rcode, which run() counts as failed. client
      // stays null, so this worker's next job tries to open one again.
      if (!made.ok()) {
        MapRecord record;
        record.subnet = subnet.text();
        record.error = made.error().message();
        finish(index, std::move(record));
        continue;
      }
      client = std::move(*made);
    }
    finish(index, lookUpSubnet(*client, settings_.question, subnet));
  }
  if (client) (void)client->close();
}

// Returns true when stop() ended the run early, false when the whole grid was written.
bool MapRun::run() {
  const SteadyTime started = steady_clock::now();
  std::unique_ptr<AskOrder> order = settings_.prune ? pruningOrder(grid_) : gridOrder(grid_);
  // The loop below ends when written reaches the grid's size, so every index has to reach this
  // buffer, either as an answer or as an inferred record.
  ReorderBuffer reorder([this](MapRecord&& record) {
    write_(std::move(record));
    ++tally_.written;
  });
  // No more threads than subnets: 26 on a grid of 4 starts 4.
  const size_t parallel = static_cast<size_t>(
      std::clamp<int64_t>(settings_.parallel, 1, static_cast<int64_t>(grid_.size())));
  for (size_t i = 0; i < parallel; ++i) workers_.emplace_back([this] { work(); });

  // A rate of 200 gives 5 ms between starts. Rate 0 is kept away from the division and means no
  // spacing.
  const auto interval = settings_.rate > 0
                            ? std::chrono::nanoseconds(std::chrono::seconds(1)) / settings_.rate
                            : std::chrono::nanoseconds(0);
  SteadyTime nextStart = started;
  SteadyTime nextProgress = started;
  size_t inFlight = 0;
  bool stopped = false;
  std::deque<Done> arrived;
  while (tally_.written < grid_.size()) {
    // Start what the limits allow.
    SteadyTime wakeAt = SteadyTime::max();
    std::vector<size_t> starting;
    SteadyTime now = steady_clock::now();
    while (inFlight + starting.size() < parallel) {
      if (now < nextStart) {
        wakeAt = nextStart;
        break;
      }
      auto index = order->next();
      if (!index) break;
      starting.push_back(*index);
      // Counted from now when the loop is late, so missed starts are not made up in a burst: at 5
      // ms spacing, a start due at 5 ms but made at 12 ms puts the next at 17 ms.
      if (interval.count() > 0) nextStart = std::max(nextStart, now) + interval;
    }
    inFlight += starting.size();
    tally_.asked += starting.size();
    if (progress_ && now >= nextProgress) {
      progress_(tally_, started);
      nextProgress = now + kProgressEvery;
    }
    if (progress_) wakeAt = std::min(wakeAt, nextProgress);

    // Hand the jobs over and take what has finished, in one hold of the lock.
    {
      std::unique_lock lock(mutex_);
      jobs_.insert(jobs_.end(), starting.begin(), starting.end());
      if (!starting.empty()) {
        // Notified without the lock, so that woken workers do not at once block on it.
        lock.unlock();
        if (starting.size() == 1) {
          jobReady_.notify_one();
        } else {
          jobReady_.notify_all();
        }
        lock.lock();
      }
      // Also returns at wakeAt with nothing arrived, to start the next lookup or redraw the
      // progress.
      doneReady_.wait_until(lock, wakeAt, [this] { return stopped_ || !done_.empty(); });
      stopped = stopped_;
      // arrived is empty at this point, so the swap empties done_ and keeps the hold of the lock
      // short.
      arrived.swap(done_);
    }
    if (stopped) {
      // What finished is kept for the picture; nothing more is written.
      for (Done& done : arrived) unwritten_.emplace_back(done.index, std::move(done.record));
      for (auto [index, record] : reorder.held()) unwritten_.emplace_back(index, *record);
      // Arrivals come in the order they finished, so they are sorted back into grid order along
      // with the held records.
      std::sort(unwritten_.begin(), unwritten_.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      break;
    }
    for (Done& done : arrived) {
      --inFlight;
      ++tally_.finished;
      // Any response code counts as a reply, even one that reports an error.
      const bool replied = done.record.rcode.has_value();
      ++(replied ? tally_.replied : tally_.failed);
      const std::optional<int> scope = replied ? done.record.scope : std::nullopt;
      for (size_t covered : order->answered(done.index, scope)) {
        reorder.put(covered, inferredRecord(grid_.at(covered), done.record));
        ++tally_.inferred;
      }
      // Moved last, because the inferred records above are made from done.record.
      reorder.put(done.index, std::move(done.record));
    }
    // Called once a batch and with mutex_ released, so flush_ may itself call stop().
    if (!arrived.empty() && flush_) flush_();
    arrived.clear();
  }
  if (progress_) progress_(tally_, started);
  return stopped;
}

// Reads without a lock, so call it after run() has returned. It is empty unless the run was
// stopped.
std::vector<MapRecord> MapRun::unwritten() const {
  std::vector<MapRecord> out;
  out.reserve(unwritten_.size());
  for (const auto& [index, record] : unwritten_) out.push_back(record);
  return out;
}

}  // namespace tamsevo
