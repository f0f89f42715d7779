// The command line of tamsevo-map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamsevo {

// The options of one run, each at its default until given.
struct MapOptions {
  std::vector<std::string> domains;    // from the command line, in order
  std::string domainsFile;             // more domains, one a line; empty for none
  std::vector<std::string> resolvers;  // empty: the first system resolver
  std::string type = "A";
  std::string grid = "default";
  std::string format = "jsonl";
  std::string output;  // empty: standard output
  std::string svg;
  std::string html;
  std::string layout = "rows";  // the picture's boards: rows or hilbert
  int64_t rate = 200;
  int64_t parallel = 26;
  int64_t connections = 0;  // per resolver; 0: the transport's default
  int64_t timeout = 2;
  int64_t retries = 2;
  int64_t ednsSize = 1232;  // the UDP payload size the queries offer
  int64_t checkScope = 0;   // with --prune: subnets asked to test each covering reply's claim
  uint64_t seed = 1;
  int64_t refineTo = 0;  // 0: no refinement
  std::string shard;     // "I/N": ask only the I-th of N interleaved shards; empty: all
  bool insecure = false;
  bool prune = false;
  bool keepGoing = false;
  bool resume = false;
  bool quiet = false;
  bool verbose = false;
};

// What the command line leads to: a run with its options, or an end with a status and texts.
struct MapParse {
  MapOptions options;
  std::optional<int> exitStatus;  // 0 after --help or --version, 2 after a usage error
  std::string standardOutput;
  std::string standardError;
};

// Parses the arguments after the program's path (the first element is the path).
MapParse parseMapArguments(const std::vector<std::string>& args);

}  // namespace tamsevo
