// The command line of tamsevo-map merge.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tamsevo {

struct MergeOptions {
  std::vector<std::string> shards;  // the shards' records files
  std::string output;               // empty: standard output
  std::string svg;
  std::string html;
  std::string layout = "rows";
};

struct MergeParse {
  MergeOptions options;
  std::optional<int> exitStatus;  // 0 after --help, 2 after a usage error
  std::string standardOutput;
  std::string standardError;
};

// Parses the arguments after "merge" (the first element is the program's path, the second
// "merge").
MergeParse parseMergeArguments(const std::vector<std::string>& args);

}  // namespace tamsevo
