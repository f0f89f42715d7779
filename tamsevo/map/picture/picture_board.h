// Where each subnet of a map sits on the picture's board of cells.
#pragma once

#include <vector>

#include "tamsevo/map/grid/map_record.h"

namespace tamsevo {

enum class BoardShape {
  kDefaultGrid,  // the 26 x 26 IPv4 /16s a.b.0.0 with a, b = 0, 10, ..., 250: row a, column b
  kOctets,       // any IPv4 /16s on 256 x 256: row the first octet, column the second
  kFilled,       // any other grid, row by row in grid order on a near-square board
};

struct CellPlace {
  int row = 0;
  int column = 0;
};

struct Board {
  BoardShape shape = BoardShape::kFilled;
  int rows = 0;
  int columns = 0;
  std::vector<CellPlace> places;  // one per record, in the records' order
};

// The board for the records. The 26 x 26 board is taken when the grid is the default one and
// every record is one of its subnets; the 256 x 256 board when every record is an IPv4 /16.
// Records gathered before an interrupt keep their places, the others' cells stay empty.
Board layBoard(const std::vector<MapRecord>& records, bool defaultGrid);

}  // namespace tamsevo
