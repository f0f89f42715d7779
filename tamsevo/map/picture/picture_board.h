// Where each subnet of a map sits on the picture's board of cells, and what its rows and
// columns stand for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/grid/map_record.h"

namespace tamsevo {

enum class BoardShape {
  kDefaultGrid,  // the 26 x 26 IPv4 /16s a.b.0.0 with a, b = 0, 10, ..., 250: row a, column b
  kOctets,       // IPv4 /16s a.b.0.0 over many /8s: row a (the rows the grid spans), column b
  kFilled,       // any other grid, row by row in grid order on a near-square board
  kHilbert,      // 2^n subnets along a Hilbert curve: a square, or two side by side
};

// How a grid of 2^n subnets may be laid out: row by row, or along a Hilbert curve, on which
// neighbouring subnets are neighbouring cells and the subnets of a shorter prefix fill a square
// (or a 2:1 half of one).
enum class BoardOrder { kRows, kHilbert };

struct CellPlace {
  int row = 0;
  int column = 0;
};

struct Board {
  BoardShape shape = BoardShape::kFilled;
  int rows = 0;
  int columns = 0;
  std::vector<CellPlace> places;          // one per record, in the records' order
  std::vector<std::string> rowLabels;     // one per row: the octet, or the row's first subnet
  std::vector<std::string> columnLabels;  // one per column: the octet, or "+n" subnets on
};

// The fewest rows of /8s that an octet board takes; fewer would make a strip far wider than it
// is tall, which a near-square board shows better.
inline constexpr int kMinOctetRows = 64;

// The board for the records of a run over `grid` (null when unknown: the board then holds the
// records alone). The board has a cell for every subnet of the grid, so the cells of subnets
// without a record (after an interrupt) stay empty. The 26 x 26 board is taken for the default
// grid; the octet board when every subnet is an IPv4 /16 and their first octets span at least
// kMinOctetRows; otherwise the subnets fill a near-square board row by row, as many columns as
// a power of two when their number is one (a CIDR's), so that rows start on round networks.
// With kHilbert, a grid (or, without one, records) of a power of two subnets is laid out on the
// Hilbert board instead, whatever its subnets; any other number is laid out as with kRows.
Board layBoard(const std::vector<MapRecord>& records, const Grid* grid,
               BoardOrder order = BoardOrder::kRows);

// The same for the subnets alone, one place per subnet in their order.
Board layBoard(const std::vector<std::string>& subnets, const Grid* grid,
               BoardOrder order = BoardOrder::kRows);

// Whether a grid of this many subnets can be laid out along a Hilbert curve: a power of two.
bool hilbertFits(size_t cells);

// The place of the index-th point of the Hilbert curve through a side x side square (side a
// power of two, index below side^2); the curve starts at the top left and ends at the top right.
CellPlace hilbertPlace(uint64_t index, int side);

}  // namespace tamsevo
