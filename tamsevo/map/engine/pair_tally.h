// How resolvers agreed, compared subnet by subnet over the replies both got.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tamsevo/map/grid/map_record.h"

namespace tamsevo {

// What a record's reply was, as two resolvers' replies are compared: its rcode and answers;
// nothing without a reply.
std::optional<std::string> answerKey(const MapRecord& record);

// How two resolvers agreed over the subnets both got a reply for.
struct PairTally {
  size_t first = 0, second = 0;  // the resolvers' indices
  size_t compared = 0, agree = 0, differ = 0;
};

// Counts each pair of resolvers' agreement from places' own records, taken in the order a run
// writes them: for each grid subnet, one record per resolver, in the resolvers' order.
class PairCounter {
 public:
  explicit PairCounter(size_t resolvers);

  // A place's own record, of the resolver of that index.
  void add(const MapRecord& record, size_t resolver);
  // Each pair of resolvers, first with second, in the order given.
  const std::vector<PairTally>& pairs() const { return pairs_; }

 private:
  // The current grid subnet's replies, one per resolver: the subnet and what the reply was.
  struct Seen {
    bool in = false;
    std::string subnet;
    std::optional<std::string> reply;
  };
  std::vector<Seen> seen_;
  std::vector<PairTally> pairs_;
};

}  // namespace tamsevo
