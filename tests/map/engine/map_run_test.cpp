// The map engine driven by a scripted runner: the order records come out in for several domains
// and resolvers, pruning with checks of its claims, refined cells, the comparison of resolvers,
// a resumed run, and the runs that end early.
#include "tamsevo/map/engine/map_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace tamsevo {
namespace {

// What a scripted resolver answers one task: the record's reply fields, or a failure's cause.
struct Reply {
  std::vector<std::string> answers;
  std::optional<int> scope;
  Cause failure = Cause::Other;  // with no rcode: the lookup failed for this cause
  bool replied = true;
};
using Script = std::function<Reply(const MapSettings&, const LookupTask&)>;

// Finishes every lookup started, last started first, so that records come back out of order.
class ScriptedRunner final : public LookupRunner {
 public:
  ScriptedRunner(const MapSettings& settings, Script script)
      : settings_(settings), script_(std::move(script)) {}

  void start(const LookupTask& task) override { started_.push_back(task); }
  bool collect(SteadyTime, std::vector<FinishedLookup>& finished) override {
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
      const Reply reply = script_(settings_, *it);
      MapRecord record;
      record.domain = settings_.domains[it->domain];
      record.resolver = settings_.resolvers[it->resolver].shown;
      record.type = "A";
      record.subnet = it->subnet.text();
      record.attempts = 1;
      if (reply.replied) {
        record.rcode = "NOERROR";
        record.answers = reply.answers;
        record.scope = reply.scope;
        record.ecs = EcsEcho::kEchoed;
      } else {
        record.error = "failed";
      }
      finished.push_back({it->id, std::move(record), reply.failure});
      ++lookups;
    }
    started_.clear();
    return true;
  }
  void stop() override {}
  size_t lookups = 0;

 private:
  const MapSettings& settings_;
  Script script_;
  std::vector<LookupTask> started_;
};

MapSettings settingsFor(std::vector<std::string> domains, std::vector<std::string> resolvers) {
  MapSettings settings;
  settings.domains = std::move(domains);
  for (const std::string& shown : resolvers) settings.resolvers.push_back({{}, shown});
  settings.parallel = 8;
  settings.rate = 0;
  return settings;
}

struct Outcome {
  RunEnd end;
  std::vector<MapRecord> records;
  MapTally tally;
  std::vector<PairTally> pairs;
  size_t lookups;
  std::string reason;
};

Outcome runWith(const Grid& grid, const MapSettings& settings, const Script& script,
                const std::function<void(MapRun&)>& before = nullptr) {
  auto runner = std::make_unique<ScriptedRunner>(settings, script);
  ScriptedRunner* scripted = runner.get();
  std::vector<MapRecord> records;
  MapRun run(grid, settings, std::move(runner),
             [&](MapRecord&& record) { records.push_back(std::move(record)); }, nullptr, nullptr);
  if (before) before(run);
  const RunEnd end = run.run();
  return {end, records, run.tally(), run.pairs(), scripted->lookups, run.endReason()};
}

std::vector<std::string> texts(const std::vector<MapRecord>& records,
                               std::function<std::string(const MapRecord&)> field) {
  std::vector<std::string> out;
  for (const MapRecord& record : records) out.push_back(field(record));
  return out;
}

Reply same(const MapSettings&, const LookupTask&) { return {{"192.0.2.1"}, 0}; }

TEST(MapRunTest, DomainByDomainInGridOrderEachSubnetOfEveryResolver) {
  const Grid grid = *gridOfText("10.0.0.0/8/10");
  const Outcome out = runWith(grid, settingsFor({"a.test", "b.test"}, {"r1", "r2"}), same);
  ASSERT_EQ(out.end, RunEnd::kDone);
  std::vector<std::string> want;
  for (const char* domain : {"a.test", "b.test"}) {
    for (const char* subnet : {"10.0.0.0/10", "10.64.0.0/10", "10.128.0.0/10", "10.192.0.0/10"}) {
      for (const char* resolver : {"r1", "r2"}) {
        want.push_back(std::string(domain) + " " + subnet + " " + resolver);
      }
    }
  }
  EXPECT_EQ(texts(out.records,
                  [](const MapRecord& r) { return r.domain + " " + r.subnet + " " + r.resolver; }),
            want);
  EXPECT_EQ(out.tally.total, 16u);
  EXPECT_EQ(out.tally.placed, 16u);
}

TEST(MapRunTest, ResolversComparedSubnetBySubnet) {
  const Grid grid = *gridOfText("10.0.0.0/8/10");
  // r2 answers otherwise in 10.64.0.0/10 and fails in 10.192.0.0/10; r3 is r1's twin.
  auto script = [](const MapSettings& settings, const LookupTask& task) -> Reply {
    const std::string subnet = task.subnet.text();
    if (settings.resolvers[task.resolver].shown == "r2") {
      if (subnet == "10.64.0.0/10") return {{"192.0.2.2"}, 0};
      if (subnet == "10.192.0.0/10") return {{}, std::nullopt, Cause::Timeout, false};
    }
    return {{"192.0.2.1"}, 0};
  };
  const Outcome out = runWith(grid, settingsFor({"a.test"}, {"r1", "r2", "r3"}), script);
  ASSERT_EQ(out.pairs.size(), 3u);
  struct Want {
    size_t first, second, compared, agree, differ;
  } want[] = {{0, 1, 3, 2, 1}, {0, 2, 4, 4, 0}, {1, 2, 3, 2, 1}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const PairTally& pair = out.pairs[i];
    EXPECT_EQ((std::vector<size_t>{pair.first, pair.second, pair.compared, pair.agree,
                                   pair.differ}),
              (std::vector<size_t>{want[i].first, want[i].second, want[i].compared, want[i].agree,
                                   want[i].differ}));
  }
}

TEST(MapRunTest, OneResolverGivenTwiceIsComparedWithItself) {
  const Grid grid = *gridOfText("10.0.0.0/8/10");
  const Outcome out = runWith(grid, settingsFor({"a.test"}, {"r1", "r1"}), same);
  ASSERT_EQ(out.pairs.size(), 1u);
  EXPECT_EQ(out.pairs[0].compared, 4u);
  EXPECT_EQ(out.pairs[0].agree, 4u);
}

TEST(MapRunTest, ClaimsCheckedAmongTheSubnetsACoveringReplyStandsFor) {
  const Grid grid = *gridOfText("10.0.0.0/8/12");  // 16 subnets inside the /8
  MapSettings settings = settingsFor({"a.test"}, {"r1"});
  settings.prune = true;
  settings.parallel = 1;
  settings.checkScope = 3;
  // Claims scope 8 everywhere; a liar answers otherwise in the upper half of the /8.
  for (bool liar : {false, true}) {
    SCOPED_TRACE(liar);
    auto script = [liar](const MapSettings&, const LookupTask& task) -> Reply {
      const bool upper = task.subnet.octets[1] >= 128;
      return {{liar && upper ? "192.0.2.66" : "192.0.2.1"}, 8};
    };
    const Outcome first = runWith(grid, settings, script);
    ASSERT_EQ(first.end, RunEnd::kDone);
    ASSERT_EQ(first.records.size(), 16u);
    EXPECT_EQ(first.lookups, 1u + 3u);
    size_t checks = 0;
    size_t disagree = 0;
    for (const MapRecord& record : first.records) {
      if (!record.check) continue;
      ++checks;
      EXPECT_EQ(record.check, "10.0.0.0/12");
      ASSERT_TRUE(record.agrees.has_value());
      if (!*record.agrees) ++disagree;
      const int second = std::stoi(record.subnet.substr(3));  // "10.X.0.0/12"
      EXPECT_EQ(*record.agrees, !(liar && second >= 128));
    }
    EXPECT_EQ(checks, 3u);
    EXPECT_EQ(first.tally.claimsChecked, 1u);
    EXPECT_EQ(first.tally.claimsBroken, disagree > 0 ? 1u : 0u);
    EXPECT_EQ(first.tally.inferred, 12u);
    // The same seed picks the same subnets; another seed may pick others.
    const Outcome again = runWith(grid, settings, script);
    EXPECT_EQ(texts(again.records, [](const MapRecord& r) { return r.check.value_or("-"); }),
              texts(first.records, [](const MapRecord& r) { return r.check.value_or("-"); }));
  }
}

TEST(MapRunTest, RefinedCellsFollowTheirParentDepthFirst) {
  const Grid grid = *gridOfText("10.0.0.0/8/9");  // 10.0.0.0/9 and 10.128.0.0/9
  MapSettings settings = settingsFor({"a.test"}, {"r1"});
  settings.refineTo = 11;
  // 10.0.0.0/9 claims scope 10; inside it, 10.64.0.0/10 claims 11: split again. The rest
  // answer with their own length.
  auto script = [](const MapSettings&, const LookupTask& task) -> Reply {
    const std::string subnet = task.subnet.text();
    if (subnet == "10.0.0.0/9") return {{"192.0.2.1"}, 10};
    if (subnet == "10.64.0.0/10") return {{"192.0.2.2"}, 11};
    return {{"192.0.2.3"}, task.subnet.length};
  };
  const Outcome out = runWith(grid, settings, script);
  ASSERT_EQ(out.end, RunEnd::kDone);
  EXPECT_EQ(texts(out.records,
                  [](const MapRecord& r) { return r.subnet + "<" + r.parent.value_or("-"); }),
            (std::vector<std::string>{"10.0.0.0/9<-", "10.0.0.0/10<10.0.0.0/9",
                                      "10.64.0.0/10<10.0.0.0/9", "10.64.0.0/11<10.64.0.0/10",
                                      "10.96.0.0/11<10.64.0.0/10", "10.128.0.0/9<-"}));
  EXPECT_EQ(out.lookups, 6u);
}

TEST(MapRunTest, AResumedRunWritesOnlyWhatIsMissing) {
  const Grid grid = *gridOfText("10.0.0.0/8/10");
  const MapSettings settings = settingsFor({"a.test", "b.test"}, {"r1", "r2"});
  const Outcome whole = runWith(grid, settings, same);
  ASSERT_EQ(whole.records.size(), 16u);
  for (size_t kept : {0u, 3u, 8u, 11u, 16u}) {
    SCOPED_TRACE(kept);
    const std::vector<MapRecord> earlier(whole.records.begin(),
                                         whole.records.begin() + static_cast<ptrdiff_t>(kept));
    const Outcome rest = runWith(grid, settings, same, [&](MapRun& run) {
      for (const MapRecord& record : earlier) run.countEarlier(record);
      // The domain cut short: its records already written.
      std::vector<MapRecord> partial(earlier.begin() + static_cast<ptrdiff_t>(kept / 8 * 8),
                                     earlier.end());
      run.resumeAfter(partial);
    });
    ASSERT_EQ(rest.end, RunEnd::kDone);
    EXPECT_EQ(rest.lookups, 16 - kept);
    std::vector<MapRecord> joined = earlier;
    joined.insert(joined.end(), rest.records.begin(), rest.records.end());
    EXPECT_EQ(texts(joined, [](const MapRecord& r) { return r.domain + r.subnet + r.resolver; }),
              texts(whole.records,
                    [](const MapRecord& r) { return r.domain + r.subnet + r.resolver; }));
    ASSERT_EQ(rest.pairs.size(), 1u);
    EXPECT_EQ(rest.pairs[0].compared, 8u);  // the earlier records count too
  }
}

TEST(MapRunTest, RunsThatEndEarly) {
  const Grid grid = *gridOfText("10.0.0.0/8/14");  // 64 subnets
  struct Case {
    const char* name;
    Cause cause;
    bool keepGoing;
    RunEnd end;
    size_t lookups;  // at least
  } cases[] = {
      {"refused: the first 32 judge", Cause::Refused, false, RunEnd::kGaveUp, 32},
      {"refused, told to keep going", Cause::Refused, true, RunEnd::kDone, 64},
      {"failures that retrying may mend", Cause::Other, false, RunEnd::kDone, 64},
      {"this machine ran out", Cause::LocalResource, false, RunEnd::kLocalFault, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapSettings settings = settingsFor({"a.test"}, {"r1"});
    settings.keepGoing = c.keepGoing;
    const Cause cause = c.cause;
    const Outcome out = runWith(grid, settings, [cause](const MapSettings&, const LookupTask&) {
      return Reply{{}, std::nullopt, cause, false};
    });
    EXPECT_EQ(out.end, c.end);
    EXPECT_GE(out.lookups, c.lookups);
    EXPECT_LE(out.lookups, c.end == RunEnd::kDone ? 64u : c.lookups + settings.parallel);
    if (c.end == RunEnd::kGaveUp) {
      EXPECT_EQ(out.reason, "the first 32 lookups all failed (refused), the last with: failed");
    }
  }
}

}  // namespace
}  // namespace tamsevo
