// A run cut into interleaved shards that machines ask apart: which share a shard asks, and the
// description written beside its records so that the shards can be joined again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/record_format.h"

namespace tamsevo {

// The I-th of N shards, as "I/N" names it (1 ≤ I ≤ N).
struct ShardPart {
  size_t number = 1;
  size_t count = 1;
};

// "I/N"; the error says what is wrong with the text.
Result<ShardPart> shardOfText(std::string_view text);

// What a shard's records are of: the run, and which shard of it.
struct ShardDescription {
  ShardPart part;
  RecordFormat format = RecordFormat::JsonLines;
  std::string type;
  std::vector<std::string> domains;
  std::vector<std::string> resolvers;  // as the records name them
  bool defaultGrid = false;
  std::vector<Grid::Run> runs;  // the whole grid's, not the shard's share
  std::optional<int> refine;
  int ednsSize = 0;
};

// Where the description of the records file at `records` is kept.
std::string shardDescriptionPath(const std::string& records);

// The description as its file holds it: one JSON object and a line feed.
std::string shardDescriptionText(const ShardDescription& description);

// The description kept beside the records file at `records`; the error says why there is
// none that can be used.
Result<ShardDescription> readShardDescription(const std::string& records);

// The first thing two shards' runs differ in ("the domains"); nothing for shards of one run.
std::optional<std::string> runDifference(const ShardDescription& a, const ShardDescription& b);

}  // namespace tamsevo
