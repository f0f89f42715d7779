#include "tamsevo/map/engine/ask_order.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <set>

namespace tamsevo {
namespace {

// The scope a server gives each subnet.
using Server = std::function<std::optional<int>(const Subnet&)>;

enum class Answering { Oldest, Newest };

struct Outcome {
  std::map<size_t, int> asked;         // index -> times handed out
  std::map<size_t, size_t> coveredBy;  // index -> the asked index whose reply covered it
};

// Runs an order to its end with up to `window` lookups in flight, answering the oldest or the
// newest first. Checks on the way that a subnet that shares `holdBits` with one in flight is
// never handed out once such a scope has covered something.
Outcome simulate(const Grid& grid, AskOrder& order, size_t window, Answering answering,
                 const Server& server) {
  Outcome out;
  std::deque<size_t> inFlight;
  int hold = 1000;
  for (int rounds = 0; rounds < 10'000'000; ++rounds) {
    while (inFlight.size() < window) {
      auto index = order.next();
      if (!index) break;
      const Subnet subnet = grid.at(*index);
      for (size_t other : inFlight) {
        EXPECT_LT(sharedBits(subnet, grid.at(other)), hold)
            << subnet.text() << " beside " << grid.at(other).text();
      }
      ++out.asked[*index];
      inFlight.push_back(*index);
    }
    if (inFlight.empty()) break;
    size_t done = answering == Answering::Oldest ? inFlight.front() : inFlight.back();
    answering == Answering::Oldest ? inFlight.pop_front() : inFlight.pop_back();
    const Subnet subnet = grid.at(done);
    const std::optional<int> scope = server(subnet);
    const std::vector<size_t> covered = order.answered(done, scope);
    if (!covered.empty()) hold = std::min(hold, *scope);
    for (size_t index : covered) {
      EXPECT_TRUE(grid.at(index).within(subnet.truncated(*scope)))
          << grid.at(index).text() << " is not inside " << subnet.truncated(*scope).text();
      EXPECT_TRUE(out.coveredBy.emplace(index, done).second) << "covered twice: " << index;
    }
  }
  return out;
}

// Every subnet either asked once or covered, never both.
void expectEachOnce(const Grid& grid, const Outcome& out) {
  EXPECT_EQ(out.asked.size() + out.coveredBy.size(), grid.size());
  for (const auto& [index, times] : out.asked) {
    EXPECT_EQ(times, 1) << grid.at(index).text();
    EXPECT_EQ(out.coveredBy.count(index), 0u) << grid.at(index).text();
  }
}

TEST(AskOrderTest, GridOrderHandsOutEverySubnetInTurn) {
  const Grid grid = Grid::defaultGrid();
  auto order = gridOrder(grid);
  for (size_t i = 0; i < grid.size(); ++i) ASSERT_EQ(order->next(), i);
  EXPECT_EQ(order->next(), std::nullopt);
  EXPECT_TRUE(order->answered(3, 8).empty());
}

TEST(AskOrderTest, PruningAsksEachCoveredNetworkOnce) {
  // As the lab: four /8s answered with scope 8, every other network with scope 0.
  const Server lab = [](const Subnet& s) -> std::optional<int> {
    const int first = s.octets[0];
    return first >= 10 && first <= 40 && first % 10 == 0 ? 8 : 0;
  };
  const Grid grid = Grid::defaultGrid();
  // Newest first with 26 in flight would hold the first reply of each row back until the
  // other rows are done: no order can learn from a reply that never comes.
  const std::pair<size_t, Answering> runs[] = {{1, Answering::Oldest},
                                               {4, Answering::Oldest},
                                               {4, Answering::Newest},
                                               {26, Answering::Oldest}};
  for (const auto& [window, answering] : runs) {
    {
      SCOPED_TRACE("window " + std::to_string(window));
      auto order = pruningOrder(grid);
      const Outcome out = simulate(grid, *order, window, answering, lab);
      expectEachOnce(grid, out);
      EXPECT_EQ(out.asked.size(), 676u - 4 * 25);
      std::map<int, int> askedInCoveredRows;
      for (const auto& [index, times] : out.asked) {
        if (*lab(grid.at(index)) == 8) ++askedInCoveredRows[grid.at(index).octets[0]];
      }
      EXPECT_EQ(askedInCoveredRows, (std::map<int, int>{{10, 1}, {20, 1}, {30, 1}, {40, 1}}));
    }
  }
}

TEST(AskOrderTest, ScopesThatCoverNothingPruneNothing) {
  const Grid grid = *gridOfText("10.0.0.0/8/12");
  const std::pair<const char*, Server> servers[] = {
      {"scope 0", [](const Subnet&) { return std::optional<int>(0); }},
      {"scope of the query", [](const Subnet& s) { return std::optional<int>(s.length); }},
      {"longer scope", [](const Subnet&) { return std::optional<int>(24); }},
      {"no reply", [](const Subnet&) { return std::optional<int>(); }},
  };
  for (const auto& [name, server] : servers) {
    auto order = pruningOrder(grid);
    const Outcome out = simulate(grid, *order, 3, Answering::Oldest, server);
    EXPECT_EQ(out.asked.size(), grid.size()) << name;
    expectEachOnce(grid, out);
  }
}

TEST(AskOrderTest, PruningAWholeAddressSpaceAsksOncePerNetwork) {
  // 65,536 /16s answered with scope 8: one lookup per /8, also with 64 in flight, since the
  // first lookups spread over the /8s before any reply is known.
  const Grid grid = *gridOfText("0.0.0.0/0/16");
  auto order = pruningOrder(grid);
  const Outcome out = simulate(grid, *order, 64, Answering::Oldest,
                               [](const Subnet&) { return std::optional<int>(8); });
  expectEachOnce(grid, out);
  EXPECT_EQ(out.asked.size(), 256u);
}

TEST(AskOrderTest, MixedFamiliesAndNestedNetworksFromAList) {
  // A wider network listed after narrower ones inside it is not covered by their scope; an
  // IPv6 scope covers IPv6 subnets only.
  const Grid grid = *gridOfLines(
      "10.1.0.0/16\n10.2.0.0/16\n10.0.0.0/8\n2001:db8:1::/48\n2001:db8:2::/48\n10.3.0.0/16\n");
  auto order = pruningOrder(grid);
  const Outcome out = simulate(grid, *order, 1, Answering::Oldest, [](const Subnet& s) {
    return std::optional<int>(s.size == 4 ? 8 : 32);
  });
  expectEachOnce(grid, out);
  std::set<std::string> asked;
  for (const auto& [index, times] : out.asked) asked.insert(grid.at(index).text());
  EXPECT_EQ(asked, (std::set<std::string>{"10.0.0.0/8", "10.1.0.0/16", "2001:db8:1::/48"}));
}

}  // namespace
}  // namespace tamsevo
