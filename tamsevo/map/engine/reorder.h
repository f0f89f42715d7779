// Puts what arrives in any order back into grid order.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory_resource>
#include <utility>
#include <vector>

#include "tamsevo/map/grid/map_record.h"

namespace tamsevo {

// Holds each item until every item before it in order has been handed on, then hands on the
// whole run that is ready at once, so a long grid streams out as it goes. The items held are
// kept in nodes from `memory`: a pool reuses the nodes of items handed on.
template <typename T = MapRecord>
class ReorderBuffer {
 public:
  // `ready` gets each item in order, as soon as it and all before it are in.
  explicit ReorderBuffer(std::function<void(T&&)> ready,
                         std::pmr::memory_resource* memory = std::pmr::get_default_resource())
      : ready_(std::move(ready)), held_(memory) {}
  ReorderBuffer(const ReorderBuffer&) = delete;
  ReorderBuffer& operator=(const ReorderBuffer&) = delete;

  // Takes the item at `index` (each index once).
  void put(size_t index, T item) {
    if (index != next_) {
      held_.emplace(index, std::move(item));
      return;
    }
    ready_(std::move(item));
    ++next_;
    for (auto it = held_.begin(); it != held_.end() && it->first == next_; it = held_.erase(it)) {
      ready_(std::move(it->second));
      ++next_;
    }
  }

  // How many items have been handed on: the first index not yet handed on.
  size_t handedOn() const { return next_; }
  // How many items wait for one before them.
  size_t heldCount() const { return held_.size(); }

  // The items still held, in order, with their indices.
  std::vector<std::pair<size_t, const T*>> held() const {
    std::vector<std::pair<size_t, const T*>> out;
    for (const auto& [index, item] : held_) out.emplace_back(index, &item);
    return out;
  }

 private:
  std::function<void(T&&)> ready_;
  std::pmr::map<size_t, T> held_;
  size_t next_ = 0;
};

}  // namespace tamsevo
