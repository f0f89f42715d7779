/*
 * Puts records into a reorder buffer out of order and checks that they come out by index, each run
 * leaving once the gap before it is filled, and that the records still waiting can be listed.
 */
#include "tamsevo/map/engine/reorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamsevo {
namespace {

MapRecord named(const std::string& subnet) {
  MapRecord record;
  record.subnet = subnet;
  return record;
}

TEST(ReorderBufferTest, HandsOnEachRunAsSoonAsItIsComplete) {
  std::vector<std::string> out;
  ReorderBuffer<> buffer([&](MapRecord&& record) { out.push_back(record.subnet); });
  // (index put, what has been handed on after it)
  const std::pair<size_t, std::vector<std::string>> steps[] = {
      {2, {}},
      {1, {}},
      {0, {"0", "1", "2"}},
      {3, {"0", "1", "2", "3"}},
      {5, {"0", "1", "2", "3"}},
      {4, {"0", "1", "2", "3", "4", "5"}},
  };
  // Indexes 2 and 1 wait until 0 arrives and releases all three; later 5 waits for 4.
  for (const auto& [index, want] : steps) {
    buffer.put(index, named(std::to_string(index)));
    EXPECT_EQ(out, want) << "after " << index;
    EXPECT_EQ(buffer.handedOn(), want.size());
  }
  EXPECT_TRUE(buffer.held().empty());
}

TEST(ReorderBufferTest, HeldRecordsInGridOrder) {
  size_t handed = 0;
  ReorderBuffer<> buffer([&](MapRecord&&) { ++handed; });
  // Index 0 never comes, so all three records stay held.
  for (size_t index : {7, 3, 5}) buffer.put(index, named(std::to_string(index)));
  EXPECT_EQ(handed, 0u);
  const auto held = buffer.held();
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].first, 3u);
  EXPECT_EQ(held[1].second->subnet, "5");
  EXPECT_EQ(held[2].first, 7u);
}

}  // namespace
}  // namespace tamsevo
