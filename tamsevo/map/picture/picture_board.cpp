#include "tamsevo/map/picture/picture_board.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "tamsevo/base/ip_text.h"

namespace tamsevo {
namespace {

constexpr int kDefaultGridStep = 10;
constexpr int kDefaultGridSide = 26;
constexpr int kOctetColumns = 256;

using Octets = std::array<uint8_t, 2>;

// The first two octets of an IPv4 /16 written "a.b.c.d/16"; nothing for any other subnet.
std::optional<Octets> slash16Octets(std::string_view subnet) {
  const size_t slash = subnet.find('/');
  if (slash == std::string_view::npos || subnet.substr(slash + 1) != "16") return std::nullopt;
  auto address = parseIPv4(subnet.substr(0, slash));
  if (!address) return std::nullopt;
  return Octets{(*address)[0], (*address)[1]};
}

std::optional<Octets> slash16Octets(const Subnet& subnet) {
  if (subnet.size != 4 || subnet.length != 16) return std::nullopt;
  return Octets{subnet.octets[0], subnet.octets[1]};
}

// Each subnet's index in the grid, when they are subnets of the grid in its order
// (those gathered before an interrupt may skip some); nothing otherwise.
std::optional<std::vector<size_t>> gridIndexes(const std::vector<std::string>& subnets,
                                               const Grid& grid) {
  std::vector<size_t> indexes;
  indexes.reserve(subnets.size());
  size_t next = 0;
  for (const std::string& subnet : subnets) {
    while (next < grid.size() && grid.at(next).text() != subnet) ++next;
    if (next == grid.size()) return std::nullopt;
    indexes.push_back(next++);
  }
  return indexes;
}

// The first octets' span [first, last] when every subnet is an IPv4 /16; nothing otherwise.
struct OctetSpan {
  int first = kOctetColumns;
  int last = -1;

  void add(const Octets& octets) {
    first = std::min<int>(first, octets[0]);
    last = std::max<int>(last, octets[0]);
  }
};

Board octetBoard(const std::vector<Octets>& recordOctets, OctetSpan span) {
  Board board;
  board.shape = BoardShape::kOctets;
  board.rows = span.last - span.first + 1;
  board.columns = kOctetColumns;
  for (const Octets& octets : recordOctets)
    board.places.push_back({octets[0] - span.first, octets[1]});
  for (int row = 0; row < board.rows; ++row)
    board.rowLabels.push_back(std::to_string(span.first + row));
  for (int column = 0; column < board.columns; ++column) {
    board.columnLabels.push_back(std::to_string(column));
  }
  return board;
}

// Columns of a near-square board for `cells`: a power of two for a power of two (twice as
// many columns as rows for an odd power), else the ceiling of the square root.
int columnsFor(size_t cells) {
  if (cells == 0) return 0;
  if ((cells & (cells - 1)) == 0) {
    int bits = 0;
    while ((size_t{1} << bits) < cells) ++bits;
    return 1 << ((bits + 1) / 2);
  }
  size_t columns = 1;
  while (columns * columns < cells) ++columns;
  return static_cast<int>(columns);
}

// 2^n cells along the Hilbert curve: one square for an even n, two side by side for an odd n,
// the curve through the left one first. No labels: a row or column of the curve is no prefix.
Board hilbertBoard(size_t cells, const std::vector<size_t>& indexes) {
  Board board;
  board.shape = BoardShape::kHilbert;
  board.columns = columnsFor(cells);
  board.rows = static_cast<int>(cells / board.columns);
  const int side = board.rows;
  const uint64_t square = static_cast<uint64_t>(side) * side;
  for (size_t index : indexes) {
    CellPlace place = hilbertPlace(index % square, side);
    place.column += static_cast<int>(index / square) * side;
    board.places.push_back(place);
  }
  board.rowLabels.assign(board.rows, "");
  board.columnLabels.assign(board.columns, "");
  return board;
}

}  // namespace

bool hilbertFits(size_t cells) {
  return cells > 0 && (cells & (cells - 1)) == 0;
}

CellPlace hilbertPlace(uint64_t index, int side) {
  // The curve's quadrants from the coarsest level down, each turned so that its ends meet the
  // next quadrant's.
  uint64_t x = 0;
  uint64_t y = 0;
  for (uint64_t s = 1; s < static_cast<uint64_t>(side); s *= 2) {
    const uint64_t rx = 1 & (index / 2);
    const uint64_t ry = 1 & (index ^ rx);
    if (ry == 0) {
      if (rx == 1) {
        x = s - 1 - x;
        y = s - 1 - y;
      }
      std::swap(x, y);
    }
    x += s * rx;
    y += s * ry;
    index /= 4;
  }
  return {static_cast<int>(y), static_cast<int>(x)};
}

Board layBoard(const std::vector<MapRecord>& records, const Grid* grid, BoardOrder order) {
  std::vector<std::string> subnets;
  subnets.reserve(records.size());
  for (const MapRecord& record : records) subnets.push_back(record.subnet);
  return layBoard(subnets, grid, order);
}

Board layBoard(const std::vector<std::string>& subnets, const Grid* grid, BoardOrder order) {
  std::optional<std::vector<size_t>> indexes;
  if (grid != nullptr) indexes = gridIndexes(subnets, *grid);
  const Grid* onGrid = indexes ? grid : nullptr;

  if (order == BoardOrder::kHilbert) {
    const size_t cells = onGrid != nullptr ? onGrid->size() : subnets.size();
    if (hilbertFits(cells)) {
      if (indexes) return hilbertBoard(cells, *indexes);
      std::vector<size_t> inOrder(subnets.size());
      for (size_t i = 0; i < inOrder.size(); ++i) inOrder[i] = i;
      return hilbertBoard(cells, inOrder);
    }
  }

  Board board;
  if (onGrid != nullptr && onGrid->isDefault()) {
    board.shape = BoardShape::kDefaultGrid;
    board.rows = board.columns = kDefaultGridSide;
    for (size_t index : *indexes) {
      board.places.push_back(
          {static_cast<int>(index) / kDefaultGridSide, static_cast<int>(index) % kDefaultGridSide});
    }
    for (int i = 0; i < kDefaultGridSide; ++i) {
      board.rowLabels.push_back(std::to_string(i * kDefaultGridStep));
    }
    board.columnLabels = board.rowLabels;
    return board;
  }

  // The octet board spans the whole grid's first octets, gathered or not.
  OctetSpan span;
  bool allSlash16 = onGrid != nullptr ? onGrid->size() > 0 : !subnets.empty();
  for (size_t i = 0; allSlash16 && onGrid != nullptr && i < onGrid->size(); ++i) {
    auto octets = slash16Octets(onGrid->at(i));
    allSlash16 = octets.has_value();
    if (octets) span.add(*octets);
  }
  std::vector<Octets> recordOctets;
  for (size_t i = 0; allSlash16 && i < subnets.size(); ++i) {
    auto octets = slash16Octets(subnets[i]);
    allSlash16 = octets.has_value();
    if (octets) recordOctets.push_back(*octets);
    if (octets) span.add(*octets);
  }
  if (allSlash16 && span.last - span.first + 1 >= kMinOctetRows) {
    return octetBoard(recordOctets, span);
  }

  const size_t cells = onGrid != nullptr ? onGrid->size() : subnets.size();
  board.shape = BoardShape::kFilled;
  board.columns = columnsFor(cells);
  board.rows =
      board.columns == 0 ? 0 : static_cast<int>((cells + board.columns - 1) / board.columns);
  for (size_t i = 0; i < subnets.size(); ++i) {
    const size_t index = onGrid != nullptr ? (*indexes)[i] : i;
    board.places.push_back(
        {static_cast<int>(index / board.columns), static_cast<int>(index % board.columns)});
  }
  for (int row = 0; row < board.rows; ++row) {
    const size_t first = static_cast<size_t>(row) * board.columns;
    board.rowLabels.push_back(onGrid != nullptr ? onGrid->at(first).text() : subnets[first]);
  }
  for (int column = 0; column < board.columns; ++column) {
    board.columnLabels.push_back(std::string("+").append(std::to_string(column)));
  }
  return board;
}

}  // namespace tamsevo
