#include "tamsevo/map/engine/ask_order.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>

namespace tamsevo {
namespace {

class GridOrder final : public AskOrder {
 public:
  explicit GridOrder(size_t size) : size_(size) {}
  std::optional<size_t> next() override {
    if (next_ == size_) return std::nullopt;
    return next_++;
  }
  std::vector<size_t> answered(size_t, std::optional<int>) override { return {}; }
  std::vector<size_t> restore(size_t index, std::optional<int>) override {
    next_ = std::max(next_, index + 1);
    return {};
  }

 private:
  size_t size_;
  size_t next_ = 0;
};

// A binary trie of the grid's networks by their leading bits, below one root per address
// family. Each node counts the subnets below it that wait to be asked and those in flight, so
// the subnet farthest from every one in flight is found by looking at the nodes that hold
// lookups in flight only.
class PruningOrder final : public AskOrder {
 public:
  explicit PruningOrder(const Grid& grid) : grid_(grid), nextHere_(grid.size(), kNone) {
    nodes_.push_back({});  // the root above both families
    // Inserted last to first, so each node's list of subnets is in grid order.
    for (size_t i = grid.size(); i-- > 0;) {
      const int32_t leaf = insert(grid.at(i));
      nextHere_[i] = nodes_[leaf].firstHere;
      nodes_[leaf].firstHere = static_cast<int32_t>(i);
    }
  }

  std::optional<size_t> next() override {
    const Node& root = nodes_[0];
    if (root.waiting == 0) return std::nullopt;
    int32_t from = 0;
    if (root.inFlight > 0) {
      auto farthest = farthestFree();
      if (!farthest || farthest->shared >= holdFrom_) return std::nullopt;
      from = farthest->node;
    }
    const size_t index = takeFirst(from);
    walk(grid_.at(index), [](Node& node) {
      --node.waiting;
      ++node.inFlight;
    });
    return index;
  }

  std::vector<size_t> answered(size_t index, std::optional<int> scope) override {
    const Subnet subnet = grid_.at(index);
    walk(subnet, [](Node& node) { --node.inFlight; });
    return covered(subnet, scope);
  }

  std::vector<size_t> restore(size_t index, std::optional<int> scope) override {
    const Subnet subnet = grid_.at(index);
    if (take(index, subnet)) walk(subnet, [](Node& node) { --node.waiting; });
    return covered(subnet, scope);
  }

 private:
  // The subnets waiting that a reply of this scope for the subnet covers, taken.
  std::vector<size_t> covered(const Subnet& subnet, std::optional<int> scope) {
    if (!scope || !scopeCovers(*scope, subnet.length)) return {};
    holdFrom_ = std::min(holdFrom_, *scope);
    // The node of the covering network (depth `scope` on the subnet's path), and the nodes above.
    std::vector<int32_t> above{0};
    int32_t node = nodes_[0].child[subnet.size == 16];
    for (int bit = 0; bit < *scope; ++bit) {
      above.push_back(node);
      node = nodes_[node].child[bitAt(subnet, bit)];
    }
    std::vector<size_t> taken;
    takeAll(node, taken);
    for (int32_t on : above) nodes_[on].waiting -= static_cast<uint32_t>(taken.size());
    std::sort(taken.begin(), taken.end());
    return taken;
  }

  // Takes the subnet from its network's list of waiting subnets; false when it is not there.
  bool take(size_t index, const Subnet& subnet) {
    int32_t node = nodes_[0].child[subnet.size == 16];
    for (int bit = 0; bit < subnet.length && node != kNone; ++bit) {
      node = nodes_[node].child[bitAt(subnet, bit)];
    }
    if (node == kNone) return false;
    for (int32_t* link = &nodes_[node].firstHere; *link != kNone;
         link = &nextHere_[static_cast<size_t>(*link)]) {
      if (static_cast<size_t>(*link) == index) {
        *link = nextHere_[index];
        return true;
      }
    }
    return false;
  }

  static constexpr int32_t kNone = -1;

  struct Node {
    int32_t child[2] = {kNone, kNone};
    int32_t firstHere = kNone;  // the first subnet waiting whose network is this node's
    uint32_t waiting = 0;       // subnets below, this node's own included, not asked yet
    uint32_t inFlight = 0;      // asked subnets below whose lookup is not over
    uint8_t depth = 0;          // leading bits of the node's network; the family roots have 0
  };

  struct Farthest {
    int32_t node;  // where to take the next subnet from
    int shared;    // bits that subnet shares with the nearest one in flight
  };

  static int bitAt(const Subnet& subnet, int bit) {
    return subnet.octets[bit / 8] >> (7 - bit % 8) & 1;
  }

  int32_t child(int32_t node, int side, uint8_t depth) {
    if (nodes_[node].child[side] == kNone) {
      nodes_[node].child[side] = static_cast<int32_t>(nodes_.size());
      Node made;
      made.depth = depth;
      nodes_.push_back(made);
    }
    return nodes_[node].child[side];
  }

  int32_t insert(const Subnet& subnet) {
    ++nodes_[0].waiting;
    int32_t node = child(0, subnet.size == 16, 0);
    ++nodes_[node].waiting;
    for (int bit = 0; bit < subnet.length; ++bit) {
      node = child(node, bitAt(subnet, bit), static_cast<uint8_t>(bit + 1));
      ++nodes_[node].waiting;
    }
    return node;
  }

  // Calls visit on every node from the root to the subnet's own.
  template <typename Visit>
  void walk(const Subnet& subnet, Visit visit) {
    visit(nodes_[0]);
    int32_t node = nodes_[0].child[subnet.size == 16];
    visit(nodes_[node]);
    for (int bit = 0; bit < subnet.length; ++bit) {
      node = nodes_[node].child[bitAt(subnet, bit)];
      visit(nodes_[node]);
    }
  }

  // Breadth first over the nodes that hold lookups in flight, shallowest first: the first
  // place where a waiting subnet parts from all of them.
  std::optional<Farthest> farthestFree() const {
    std::deque<int32_t> queue;
    for (int32_t root : nodes_[0].child) {
      if (root == kNone || nodes_[root].waiting == 0) continue;
      if (nodes_[root].inFlight == 0) return Farthest{root, 0};
      queue.push_back(root);
    }
    while (!queue.empty()) {
      const Node& node = nodes_[queue.front()];
      const int32_t at = queue.front();
      queue.pop_front();
      if (node.firstHere != kNone) return Farthest{at, node.depth};
      for (int32_t next : node.child) {
        if (next == kNone || nodes_[next].waiting == 0) continue;
        if (nodes_[next].inFlight == 0) return Farthest{next, node.depth};
        queue.push_back(next);
      }
    }
    return std::nullopt;
  }

  // Takes the first waiting subnet below the node: its own network first, then the left side.
  size_t takeFirst(int32_t node) {
    for (;;) {
      Node& here = nodes_[node];
      if (here.firstHere != kNone) {
        const auto index = static_cast<size_t>(here.firstHere);
        here.firstHere = nextHere_[index];
        return index;
      }
      const int32_t left = here.child[0];
      node = left != kNone && nodes_[left].waiting > 0 ? left : here.child[1];
    }
  }

  // Takes every waiting subnet below the node.
  void takeAll(int32_t node, std::vector<size_t>& taken) {
    Node& here = nodes_[node];
    if (here.waiting == 0) return;
    for (int32_t i = here.firstHere; i != kNone; i = nextHere_[static_cast<size_t>(i)]) {
      taken.push_back(static_cast<size_t>(i));
    }
    here.firstHere = kNone;
    here.waiting = 0;
    for (int32_t next : here.child) {
      if (next != kNone) takeAll(next, taken);
    }
  }

  const Grid& grid_;
  std::vector<Node> nodes_;
  std::vector<int32_t> nextHere_;  // the next waiting subnet of the same network
  int holdFrom_ = INT_MAX;         // the shortest covering scope seen so far
};

}  // namespace

bool scopeCovers(int scope, int sourceLength) {
  return scope > 0 && scope < sourceLength;
}

std::unique_ptr<AskOrder> gridOrder(const Grid& grid) {
  return std::make_unique<GridOrder>(grid.size());
}

std::unique_ptr<AskOrder> pruningOrder(const Grid& grid) {
  return std::make_unique<PruningOrder>(grid);
}

}  // namespace tamsevo
