// Puts records that arrive in any order back into grid order.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "tamsevo/map/grid/map_record.h"

namespace tamsevo {

// Holds each record until every record before it in grid order has been handed on, then hands
// on the whole run that is ready at once, so a long grid streams out as it goes.
class ReorderBuffer {
 public:
  // `ready` gets each record in grid order, as soon as it and all before it are in.
  explicit ReorderBuffer(std::function<void(MapRecord&&)> ready) : ready_(std::move(ready)) {}

  // Takes the record of the subnet at `index` (each index once).
  void put(size_t index, MapRecord record) {
    if (index != next_) {
      held_.emplace(index, std::move(record));
      return;
    }
    ready_(std::move(record));
    ++next_;
    for (auto it = held_.begin(); it != held_.end() && it->first == next_; it = held_.erase(it)) {
      ready_(std::move(it->second));
      ++next_;
    }
  }

  // How many records have been handed on: the first index not yet handed on.
  size_t handedOn() const { return next_; }

  // The records still held, in grid order, with their indices.
  std::vector<std::pair<size_t, const MapRecord*>> held() const {
    std::vector<std::pair<size_t, const MapRecord*>> out;
    for (const auto& [index, record] : held_) out.emplace_back(index, &record);
    return out;
  }

 private:
  std::function<void(MapRecord&&)> ready_;
  std::map<size_t, MapRecord> held_;
  size_t next_ = 0;
};

}  // namespace tamsevo
