// The order in which a map asks its subnets: grid order, or the spread order of scope-aware
// pruning, which leaves out the subnets that an earlier reply's scope covers.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "tamsevo/map/grid/grid.h"

namespace tamsevo {

// Hands out the grid indices of the subnets to ask, one at a time.
class AskOrder {
 public:
  virtual ~AskOrder() = default;
  // The next subnet to ask; nothing when every subnet is asked or covered, or while the next
  // had better wait for a reply that may cover it.
  virtual std::optional<size_t> next() = 0;
  // The lookup of an asked subnet is over, with the reply's scope when it had one. Gives, in
  // grid order, the subnets not yet asked that the reply covers: they are never handed out.
  virtual std::vector<size_t> answered(size_t index, std::optional<int> scope) = 0;
  // For a run that resumes an earlier one: the subnet was done then (asked, with the reply's
  // scope when it had one, or covered), and is not handed out. Gives, in grid order, the
  // subnets not yet done that its scope covers, which are not handed out either. The earlier
  // run's subnets come in grid order.
  virtual std::vector<size_t> restore(size_t index, std::optional<int> scope) = 0;
};

// Every subnet, in grid order.
std::unique_ptr<AskOrder> gridOrder(const Grid& grid);

// Whether a reply's scope holds for a network wider than the one asked: shorter than the
// query's source prefix, and not 0, which servers use for an answer not tailored at all.
bool scopeCovers(int scope, int sourceLength);

// Scope-aware pruning. A reply whose scope covers (scopeCovers) makes the grid's subnets inside
// the network of that scope around its subnet go unasked. To give replies the chance to cover
// before their neighbours are asked, the next subnet is the one that shares the fewest leading
// bits with the subnets in flight (the first in address order among equals), and once a scope
// s that covers has been seen, a subnet that shares s bits or more with one in flight waits.
std::unique_ptr<AskOrder> pruningOrder(const Grid& grid);  // the grid must outlive it

}  // namespace tamsevo
