// The grid of client subnets a map asks from: the default grid, every /LEN network inside a
// CIDR, or a list read from a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsevo/base/result.h"

namespace tamsevo {

// One client network: its address (4 or 16 octets, host bits clear) and prefix length.
struct Subnet {
  std::array<uint8_t, 16> octets{};
  uint8_t size = 4;  // 4 (IPv4) or 16 (IPv6)
  int length = 0;

  std::span<const uint8_t> address() const { return {octets.data(), size}; }
  // "10.0.0.0/16", "2001:db8::/48".
  std::string text() const;
  // The same text, appended to `out`.
  void appendText(std::string& out) const;
  // Whether this network lies inside `network` (same family, at least as long a prefix, the
  // same leading bits).
  bool within(const Subnet& network) const;
  // This network's address cut to its first `bits` bits, as a network of that length.
  Subnet truncated(int bits) const;

  bool operator==(const Subnet&) const = default;
};

// The number of leading bits that two networks of one family share, at most the shorter
// prefix.
int sharedBits(const Subnet& a, const Subnet& b);

// The n-th network of `length` bits inside `network` (length at least the network's, n below
// 2^(length - network's length)).
Subnet networkInside(const Subnet& network, int length, uint64_t n);

// The most subnets a grid may hold.
inline constexpr size_t kMaxGridSubnets = size_t{1} << 20;

// The subnets of a grid in order, held as runs of consecutive networks so that a grid of a
// million subnets costs a few octets.
class Grid {
 public:
  // `count` networks of one prefix length, the first `first`, each `step` networks after the
  // one before.
  struct Run {
    Subnet first;
    uint64_t count = 0;
    uint64_t step = 1;
  };

  // The 676 networks a.b.0.0/16, a and b = 0, 10, ..., 250, first octet slowest.
  static Grid defaultGrid();
  // The grid of these runs, in order (as runs() gave them); fails past kMaxGridSubnets.
  static Result<Grid> ofRuns(const std::vector<Run>& runs, bool isDefault);

  size_t size() const { return total_; }
  // The subnet at an index below size().
  Subnet at(size_t index) const;
  // Whether this is the default grid (its picture is a 26 x 26 board).
  bool isDefault() const { return isDefault_; }
  const std::vector<Run>& runs() const { return runs_; }
  // The subnets whose index leaves `part` when divided by `parts` (part below parts), in order:
  // one of `parts` interleaved shares of the grid.
  Grid interleaved(size_t part, size_t parts) const;

 private:
  friend Result<Grid> gridOfText(std::string_view text);
  friend Result<Grid> gridOfLines(std::string_view lines);

  // Adds a run, joined to the last when it goes on from it; fails when the grid would pass
  // kMaxGridSubnets.
  Status add(Run run);

  std::vector<Run> runs_;
  std::vector<size_t> starts_;  // index of each run's first subnet
  size_t total_ = 0;
  bool isDefault_ = false;
};

// Parses -g: "default", "CIDR/LEN" (every /LEN network inside CIDR, IPv4 or IPv6) or "@FILE"
// (read by gridOfLines). The error texts are the usage errors the program prints.
Result<Grid> parseGrid(std::string_view value);

// "default" or "CIDR/LEN" as parseGrid reads them.
Result<Grid> gridOfText(std::string_view text);

// One CIDR a line, as listEntries reads them. An empty list is an error.
Result<Grid> gridOfLines(std::string_view lines);

// The entries of a list, one a line, each with its line number (from 1): blanks around an entry,
// empty lines and "#" comments (whole lines or after the entry) are skipped.
std::vector<std::pair<size_t, std::string_view>> listEntries(std::string_view lines);

}  // namespace tamsevo
