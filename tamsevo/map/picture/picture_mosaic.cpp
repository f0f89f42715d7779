#include "tamsevo/map/picture/picture_mosaic.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "tamsevo/map/grid/grid.h"
#include "tamsevo/query/message/cidr.h"

namespace tamsevo {
namespace {

constexpr int kMaxDepth = 16;

std::optional<Subnet> subnetOfText(const std::string& text) {
  auto cidr = parseCidr(text);
  if (!cidr.ok()) return std::nullopt;
  Subnet subnet;
  subnet.size = static_cast<uint8_t>(cidr->Network.size());
  std::copy(cidr->Network.begin(), cidr->Network.end(), subnet.octets.begin());
  subnet.length = prefixLength(cidr->Mask);
  return subnet;
}

int bitAt(const Subnet& subnet, int position) {
  return (subnet.octets[position / 8] >> (7 - position % 8)) & 1;
}

// The part of the cell that the first `depth` bits of `subnet` past `cellLength` pick.
MosaicTile placed(const Subnet& subnet, int cellLength, int depth) {
  MosaicTile tile;
  tile.depth = depth;
  for (int bit = 0; bit < depth; ++bit) {
    uint64_t& index = bit % 2 == 0 ? tile.column : tile.row;
    index = index << 1 | static_cast<uint64_t>(bitAt(subnet, cellLength + bit));
  }
  return tile;
}

// The shares of a part of the cell that holds records finer than the drawing goes.
struct Part {
  MosaicTile tile;
  std::map<size_t, double> shares;  // of its addresses, by the record they take their answer from
};

// The record the part shows: of the answer set over most of its addresses (ties to the set
// first in the legend), the record with the largest share.
size_t partRecord(const Part& part, const std::vector<size_t>& entryOfRecord) {
  std::map<size_t, double> byEntry;
  for (const auto& [record, share] : part.shares) byEntry[entryOfRecord[record]] += share;
  const auto entry = std::max_element(byEntry.begin(), byEntry.end(), [](auto& a, auto& b) {
                       return a.second < b.second;
                     })->first;
  size_t best = part.shares.begin()->first;
  double bestShare = -1;
  for (const auto& [record, share] : part.shares) {
    if (entryOfRecord[record] == entry && share > bestShare) {
      best = record;
      bestShare = share;
    }
  }
  return best;
}

}  // namespace

int mosaicDepth(int side) {
  int halvings = 0;
  while (halvings < kMaxDepth / 2 && (kMinTile << (halvings + 1)) <= side) ++halvings;
  return 2 * halvings;
}

std::vector<MosaicTile> mosaicTiles(const std::vector<MapRecord>& records, size_t cell,
                                    const std::vector<size_t>& refined,
                                    const std::vector<size_t>& entryOfRecord, int depth) {
  const std::optional<Subnet> root = subnetOfText(records[cell].subnet);
  if (!root) return {};
  struct Piece {
    size_t record;
    Subnet subnet;
  };
  std::vector<Piece> pieces;
  for (size_t index : refined) {
    auto subnet = subnetOfText(records[index].subnet);
    if (subnet && subnet->within(*root)) pieces.push_back({index, *subnet});
  }
  // Coarser first, so that each record comes after every record it lies in.
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
    return a.subnet.length < b.subnet.length;
  });

  std::vector<MosaicTile> tiles;
  std::vector<Part> parts;
  std::map<std::pair<uint64_t, uint64_t>, size_t> partAt;  // (column, row) to index in parts
  // The last record of each network seen so far and the prefix lengths among them: a record's
  // addresses take their answer from the nearest of them it lies in.
  std::unordered_map<std::string, size_t> recordOf = {{root->text(), cell}};
  std::set<int, std::greater<>> lengths = {root->length};
  for (const Piece& piece : pieces) {
    const int bits = piece.subnet.length - root->length;
    size_t outer = cell;
    for (int length : lengths) {
      if (length > piece.subnet.length) continue;
      const auto found = recordOf.find(piece.subnet.truncated(length).text());
      if (found == recordOf.end()) continue;
      outer = found->second;
      break;
    }
    recordOf[piece.subnet.text()] = piece.record;
    lengths.insert(piece.subnet.length);

    if (bits <= depth) {
      MosaicTile tile = placed(piece.subnet, root->length, bits);
      tile.subnet = records[piece.record].subnet;
      tile.record = piece.record;
      tiles.push_back(std::move(tile));
      continue;
    }
    MosaicTile at = placed(piece.subnet, root->length, depth);
    auto [it, added] = partAt.try_emplace({at.column, at.row}, parts.size());
    if (added) {
      at.subnet = piece.subnet.truncated(root->length + depth).text();
      // The part's addresses all answer as the record it lies in, until finer ones take theirs;
      // a first finer record lies in no finer one.
      parts.push_back({std::move(at), {{outer, 1.0}}});
    }
    Part& part = parts[it->second];
    const double share = std::ldexp(1.0, -(bits - depth));
    part.shares[outer] -= share;
    part.shares[piece.record] += share;
    part.tile.finer.push_back(piece.record);
  }
  for (Part& part : parts) {
    part.tile.record = partRecord(part, entryOfRecord);
    tiles.push_back(std::move(part.tile));
  }
  return tiles;
}

TileRect tileRect(int left, int top, int side, const MosaicTile& tile) {
  const int64_t columns = int64_t{1} << ((tile.depth + 1) / 2);
  const int64_t rows = int64_t{1} << (tile.depth / 2);
  const auto at = [side](int64_t index, int64_t count) {
    return static_cast<int>(side * index / count);
  };
  const int x = at(static_cast<int64_t>(tile.column), columns);
  const int y = at(static_cast<int64_t>(tile.row), rows);
  return {left + x, top + y, at(static_cast<int64_t>(tile.column) + 1, columns) - x,
          at(static_cast<int64_t>(tile.row) + 1, rows) - y};
}

}  // namespace tamsevo
