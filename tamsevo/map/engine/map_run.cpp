#include "tamsevo/map/engine/map_run.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <deque>
#include <memory_resource>
#include <random>
#include <unordered_map>

#include "tamsevo/map/engine/pair_tally.h"
#include "tamsevo/map/engine/runner_factory.h"
#include "tamsevo/map/engine/subnet_lookup.h"

namespace tamsevo {
namespace {

using std::chrono::steady_clock;

constexpr auto kProgressEvery = std::chrono::milliseconds(100);
// How long records taken may wait before they are written: those of many rounds go out with
// one write, and none waits longer than this for a slow lookup.
constexpr auto kFlushWithin = std::chrono::milliseconds(50);
// How many lookups (all of a smaller grid) judge whether the resolver serves the run at all.
constexpr size_t kJudgedLookups = 32;
// Places whose records wait for an earlier one before no new subnet is asked: a slow lookup
// holds back what can be written, and memory must not grow with the grid behind it.
constexpr size_t kMostHeld = size_t{1} << 16;
// Emptied lists of a place's records kept for the next places, at most.
constexpr size_t kMostSpentPlaced = 1024;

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

// No more lookups at once (threads, sockets) than the grid has places.
MapSettings forGrid(MapSettings settings, const Grid& grid) {
  const size_t places = std::max<size_t>(grid.size() * settings.resolvers.size(), 1);
  settings.parallel = std::clamp<int64_t>(settings.parallel, 1, static_cast<int64_t>(places));
  return settings;
}

// A number for the subnets that test one covering reply's claim: the same for the same run,
// domain, resolver and cover, however the run was cut and resumed.
uint64_t claimSeed(uint64_t seed, size_t domain, size_t resolver, size_t cover) {
  uint64_t state = seed;
  for (uint64_t part : {uint64_t{domain}, uint64_t{resolver}, uint64_t{cover}}) {
    state ^= part + 0x9E3779B97F4A7C15ull + (state << 6) + (state >> 2);
  }
  return state;
}

}  // namespace

// A cell of a refinement: a subnet asked, its record once in, and its finer cells.
struct MapRun::Cell {
  Subnet subnet;
  std::string parent;  // the cell it was split from; empty for a place's own
  std::optional<MapRecord> record;
  std::vector<std::unique_ptr<Cell>> children;
};

// Subnets asked to test one covering reply's scope claim, and what they found so far.
struct MapRun::Claim {
  std::string cover;
  std::optional<std::string> key;  // the covering reply's answer set
  size_t left = 0;
  bool broken = false;
};

// One domain's grid, asked of every resolver.
struct MapRun::Pass {
  // A place whose reply refined its cell, until the last record of its cells is in.
  struct Tree {
    std::unique_ptr<Cell> root;
    size_t pending = 0;
  };

  Pass() : reorder([this](Placed&& placed) { ready.push_back(std::move(placed)); }, &memory) {}

  size_t domain = 0;
  std::vector<std::unique_ptr<AskOrder>> orders;  // one per resolver
  size_t turn = 0;                                // the resolver whose order is tried next
  // Where the places that wait are kept: the nodes of those written out are reused.
  std::pmr::unsynchronized_pool_resource memory;
  ReorderBuffer<Placed> reorder;
  std::pmr::deque<Placed> ready{&memory};  // in order, waiting for the passes before this one
  size_t placed = 0;
  size_t written = 0;  // places handed to the writer
  size_t resumed = 0;  // the first places, written by an earlier run
  std::unordered_map<size_t, Tree> trees;
  std::unordered_map<size_t, Claim> claims;  // by the covering place
};

// What a lookup in flight is for.
struct MapRun::Pending {
  Pass* pass = nullptr;
  size_t place = 0;             // grid index × resolvers + resolver
  Cell* cell = nullptr;         // a refined cell's lookup; null for a place's own
  std::optional<size_t> claim;  // a check: the covering place whose claim it tests
};

MapRun::MapRun(const Grid& grid, MapSettings settings, std::function<void(MapRecord&&)> write,
               std::function<void()> flush,
               std::function<void(const MapTally&, SteadyTime)> progress)
    : MapRun(grid, forGrid(settings, grid), lookupRunner(forGrid(settings, grid)),
             std::move(write), std::move(flush), std::move(progress)) {}

MapRun::MapRun(const Grid& grid, MapSettings settings, std::unique_ptr<LookupRunner> runner,
               std::function<void(MapRecord&&)> write, std::function<void()> flush,
               std::function<void(const MapTally&, SteadyTime)> progress)
    : grid_(grid),
      settings_(forGrid(std::move(settings), grid)),
      runner_(std::move(runner)),
      write_(std::move(write)),
      flush_(std::move(flush)),
      progress_(std::move(progress)),
      pairs_(settings_.resolvers.size()) {
  tally_.total = grid.size() * settings_.resolvers.size() * settings_.domains.size();
}

MapRun::~MapRun() = default;

void MapRun::stop() {
  runner_->stop();
}

void MapRun::countEarlier(const MapRecord& record) {
  pairs_.add(record, earlierPlaces_ % settings_.resolvers.size());
  ++earlierPlaces_;
}

void MapRun::resumeAfter(std::vector<MapRecord> partialDomain) {
  const size_t perDomain = grid_.size() * settings_.resolvers.size();
  nextDomain_ = earlierPlaces_ / perDomain;
  tally_.placed = earlierPlaces_;
  resumed_ = std::move(partialDomain);
}

uint64_t MapRun::track(Pending pending) {
  if (freeIds_.empty()) {
    pending_.push_back(pending);
    return pending_.size() - 1;
  }
  const uint64_t id = freeIds_.back();
  freeIds_.pop_back();
  pending_[id] = pending;
  return id;
}

MapRun::Placed MapRun::alone(MapRecord&& record) {
  Placed placed;
  if (!spentPlaced_.empty()) {
    placed = std::move(spentPlaced_.back());
    spentPlaced_.pop_back();
  }
  placed.push_back(std::move(record));
  return placed;
}

bool MapRun::beginPass() {
  if (nextDomain_ == settings_.domains.size()) return false;
  auto pass = std::make_unique<Pass>();
  Pass* raw = pass.get();
  pass->domain = nextDomain_++;
  for (size_t r = 0; r < settings_.resolvers.size(); ++r) {
    pass->orders.push_back(settings_.prune ? pruningOrder(grid_) : gridOrder(grid_));
  }
  passes_.push_back(std::move(pass));
  if (resumed_.empty()) return true;

  // Replays an earlier run's records of this domain: its places are done, and what their
  // replies covered beyond them is covered again, as the earlier run would have.
  const size_t resolvers = settings_.resolvers.size();
  struct Covering {
    size_t index, resolver;
    const MapRecord* record;
    std::vector<size_t> covered;
  };
  std::vector<Covering> covering;
  size_t place = 0;
  for (const MapRecord& record : resumed_) {
    if (record.parent) continue;
    const size_t index = place / resolvers;
    const size_t resolver = place % resolvers;
    const bool asked = !record.inferred && !record.check;
    const auto scope = asked && coversOthers(record) ? record.scope : std::nullopt;
    std::vector<size_t> covered = raw->orders[resolver]->restore(index, scope);
    if (!covered.empty()) covering.push_back({index, resolver, &record, std::move(covered)});
    raw->reorder.put(place, {});
    ++place;
  }
  raw->resumed = raw->placed = raw->written = place;
  raw->ready.clear();
  for (const Covering& c : covering) cover(*raw, c.index, c.resolver, *c.record, c.covered, place);
  resumed_.clear();
  return true;
}

std::optional<LookupTask> MapRun::nextTask() {
  if (!extra_.empty()) {
    LookupTask task = extra_.front();
    extra_.pop_front();
    return task;
  }
  size_t held = 0;
  for (const auto& pass : passes_) held += pass->reorder.heldCount() + pass->ready.size();
  if (held >= kMostHeld) return std::nullopt;
  // The oldest pass first, its resolvers in turn; the next domain's pass when the last one has
  // nothing to ask now.
  for (size_t p = 0;; ++p) {
    if (p == passes_.size() && (passes_.size() >= 2 || !beginPass())) return std::nullopt;
    Pass& pass = *passes_[p];
    const size_t resolvers = settings_.resolvers.size();
    for (size_t tried = 0; tried < resolvers; ++tried) {
      const size_t resolver = pass.turn;
      pass.turn = (pass.turn + 1) % resolvers;
      if (auto index = pass.orders[resolver]->next()) {
        const size_t place = *index * resolvers + resolver;
        return LookupTask{track({&pass, place, nullptr, std::nullopt}), pass.domain, resolver,
                          grid_.at(*index)};
      }
    }
  }
}

RunEnd MapRun::run() {
  const SteadyTime started = steady_clock::now();
  const auto parallel = static_cast<size_t>(std::max<int64_t>(1, settings_.parallel));
  const auto interval = settings_.rate > 0
                            ? std::chrono::nanoseconds(std::chrono::seconds(1)) / settings_.rate
                            : std::chrono::nanoseconds(0);
  SteadyTime nextStart = started;
  SteadyTime nextProgress = started;
  SteadyTime flushAt = SteadyTime::max();  // records are waiting to be written until then
  std::vector<FinishedLookup> finished;
  // Records waiting go out before the progress line's last drawing, which they would clear.
  auto finish = [&](RunEnd end) {
    if (flush_ && flushAt != SteadyTime::max()) flush_();
    if (progress_) progress_(tally_, started);
    return end;
  };
  while (!passes_.empty() || nextDomain_ < settings_.domains.size()) {
    // Start what the limits allow: `parallel` at once, one each `interval`.
    SteadyTime wakeAt = SteadyTime::max();
    const SteadyTime now = steady_clock::now();
    while (inFlight_ < parallel) {
      if (now < nextStart) {
        wakeAt = nextStart;
        break;
      }
      auto task = nextTask();
      if (!task) break;
      runner_->start(*task);
      ++inFlight_;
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
    // A domain whose places are all in, with nothing in flight, needs no wait.
    if (inFlight_ == 0) wakeAt = std::min(wakeAt, now);
    wakeAt = std::min(wakeAt, flushAt);

    finished.clear();
    // Stopped: what finished is kept for the picture, nothing more is written.
    if (!runner_->collect(wakeAt, finished)) return finish(RunEnd::kStopped);
    const size_t writtenBefore = tally_.written;
    for (FinishedLookup& done : finished) {
      if (auto end = take(done)) {
        // What is whole and in order goes out: the run gave up after it.
        writeReady();
        return finish(*end);
      }
    }
    writeReady();
    if (tally_.written != writtenBefore && flushAt == SteadyTime::max()) {
      flushAt = steady_clock::now() + kFlushWithin;
    }
    if (flush_ && flushAt <= steady_clock::now()) {
      flush_();
      flushAt = SteadyTime::max();
    }
  }
  return finish(RunEnd::kDone);
}

std::optional<RunEnd> MapRun::take(FinishedLookup& done) {
  assert(done.id < pending_.size() && pending_[done.id].pass != nullptr &&
         "every lookup over was started by this run");
  const Pending pending = pending_[done.id];
  pending_[done.id].pass = nullptr;
  freeIds_.push_back(done.id);
  --inFlight_;
  ++tally_.finished;
  const bool replied = done.record.rcode.has_value();
  ++(replied ? tally_.replied : tally_.failed);
  if (!replied) lastError_ = done.record.error.value_or("");

  Pass& pass = *pending.pass;
  const size_t resolvers = settings_.resolvers.size();
  const size_t index = pending.place / resolvers;
  const size_t resolver = pending.place % resolvers;
  MapRecord& record = done.record;
  if (pending.cell != nullptr) {
    // A refined cell: it takes its place in the tree, and may be refined again.
    Pass::Tree& tree = pass.trees.at(pending.place);
    Cell& cell = *pending.cell;
    record.parent = cell.parent;
    cell.record = std::move(record);
    refine(pass, pending.place, cell);
    tree.pending += cell.children.size();
    if (--tree.pending == 0) {
      Placed placed;
      // Depth first: a cell's record, then its finer cells'.
      std::vector<Cell*> stack{tree.root.get()};
      while (!stack.empty()) {
        Cell* next = stack.back();
        stack.pop_back();
        placed.push_back(std::move(*next->record));
        for (auto it = next->children.rbegin(); it != next->children.rend(); ++it) {
          stack.push_back(it->get());
        }
      }
      pass.trees.erase(pending.place);
      place(pass, pending.place, std::move(placed));
    }
  } else if (pending.claim) {
    // A check of a covering reply's claim.
    Claim& claim = pass.claims.at(*pending.claim);
    record.check = claim.cover;
    record.agrees = answerKey(record) == claim.key;
    claim.broken = claim.broken || !*record.agrees;
    if (--claim.left == 0) {
      ++tally_.claimsChecked;
      if (claim.broken) ++tally_.claimsBroken;
      pass.claims.erase(*pending.claim);
    }
    place(pass, pending.place, alone(std::move(record)));
  } else {
    const auto scope = coversOthers(record) ? record.scope : std::nullopt;
    std::vector<size_t> covered = pass.orders[resolver]->answered(index, scope);
    if (!covered.empty()) cover(pass, index, resolver, record, covered);
    const Subnet subnet = grid_.at(index);
    if (!refinedLength(record, subnet, settings_.refineTo)) {
      place(pass, pending.place, alone(std::move(record)));
      return judge(done);
    }
    auto root = std::make_unique<Cell>();
    root->subnet = subnet;
    root->record = std::move(record);
    refine(pass, pending.place, *root);
    const size_t children = root->children.size();
    pass.trees[pending.place] = {std::move(root), children};
  }
  return judge(done);
}

void MapRun::cover(Pass& pass, size_t index, size_t resolver, const MapRecord& record,
                   const std::vector<size_t>& covered, size_t skipBelow) {
  const size_t resolvers = settings_.resolvers.size();
  const size_t coverPlace = index * resolvers + resolver;
  // The checks: up to K of the covered subnets, picked the same way every time.
  std::vector<size_t> checks;
  if (settings_.checkScope > 0) {
    checks = covered;
    std::mt19937_64 pick(claimSeed(settings_.seed, pass.domain, resolver, index));
    const size_t wanted = std::min(checks.size(), static_cast<size_t>(settings_.checkScope));
    for (size_t i = 0; i < wanted; ++i) {
      std::uniform_int_distribution<size_t> at(i, checks.size() - 1);
      std::swap(checks[i], checks[at(pick)]);
    }
    checks.resize(wanted);
    std::sort(checks.begin(), checks.end());
    const auto asked = std::count_if(checks.begin(), checks.end(), [&](size_t i) {
      return i * resolvers + resolver >= skipBelow;
    });
    if (asked > 0) {
      pass.claims[coverPlace] = {record.subnet, answerKey(record), static_cast<size_t>(asked),
                                 false};
    }
  }
  for (size_t i : covered) {
    const size_t place = i * resolvers + resolver;
    if (place < skipBelow) continue;
    if (std::binary_search(checks.begin(), checks.end(), i)) {
      extra_.push_back(LookupTask{track({&pass, place, nullptr, coverPlace}), pass.domain, resolver,
                                  grid_.at(i)});
      continue;
    }
    MapRun::place(pass, place, {inferredRecord(grid_.at(i), record)});
    ++tally_.inferred;
  }
}

bool MapRun::refine(Pass& pass, size_t place, Cell& cell) {
  const std::optional<int> finer = refinedLength(*cell.record, cell.subnet, settings_.refineTo);
  if (!finer) return false;
  const int length = *finer;
  const uint64_t count = uint64_t{1} << (length - cell.subnet.length);
  const std::string parent = cell.subnet.text();
  const size_t resolver = place % settings_.resolvers.size();
  for (uint64_t i = 0; i < count; ++i) {
    auto child = std::make_unique<Cell>();
    child->subnet = networkInside(cell.subnet, length, i);
    child->parent = parent;
    extra_.push_back(LookupTask{track({&pass, place, child.get(), std::nullopt}), pass.domain,
                                resolver, child->subnet});
    cell.children.push_back(std::move(child));
  }
  return true;
}

void MapRun::place(Pass& pass, size_t place, Placed placed) {
  ++pass.placed;
  ++tally_.placed;
  pass.reorder.put(place, std::move(placed));
}

void MapRun::writeReady() {
  const size_t perDomain = grid_.size() * settings_.resolvers.size();
  while (!passes_.empty()) {
    Pass& pass = *passes_.front();
    for (; !pass.ready.empty(); pass.ready.pop_front()) {
      // A place's own record comes first, then its refined cells'.
      Placed& placed = pass.ready.front();
      if (!placed.empty()) pairs_.add(placed.front(), pass.written % settings_.resolvers.size());
      for (MapRecord& record : placed) {
        write_(std::move(record));
        // What the writer left of the record lends its room to a later lookup.
        runner_->giveBack(std::move(record));
        ++tally_.written;
      }
      placed.clear();
      if (spentPlaced_.size() < kMostSpentPlaced) spentPlaced_.push_back(std::move(placed));
      ++pass.written;
    }
    if (pass.written < perDomain) return;
    passes_.pop_front();
  }
}

std::optional<RunEnd> MapRun::judge(const FinishedLookup& done) {
  const bool replied = done.record.rcode.has_value();
  if (!replied && done.cause == Cause::LocalResource) {
    endReason_ = "this machine ran out of what a lookup needs: " + lastError_;
    return RunEnd::kLocalFault;
  }
  // The first lookups judge the resolver: when every one of them failed for one cause that
  // retrying does not mend, the rest would take as long to fail the same way.
  const size_t judged = std::min(kJudgedLookups, std::max<size_t>(tally_.total, 1));
  if (!oneFailure_ || tally_.finished > judged) return std::nullopt;
  oneFailure_ =
      !replied && persistent(done.cause) && (tally_.finished == 1 || done.cause == failureCause_);
  failureCause_ = done.cause;
  if (!oneFailure_ || tally_.finished < judged || settings_.keepGoing) return std::nullopt;
  endReason_ = "the first " + std::to_string(judged) + " lookups all failed (" +
               causeText(failureCause_) + "), the last with: " + lastError_;
  return RunEnd::kGaveUp;
}

std::vector<MapRecord> MapRun::unwritten() const {
  std::vector<MapRecord> out;
  for (const auto& pass : passes_) {
    for (const Placed& placed : pass->ready) out.insert(out.end(), placed.begin(), placed.end());
    for (auto [place, placed] : pass->reorder.held()) {
      out.insert(out.end(), placed->begin(), placed->end());
    }
  }
  return out;
}

}  // namespace tamsevo
