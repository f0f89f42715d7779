// A board's cells joined into few rectangles: the cells of one class side by side in a row make
// a run, and a run repeated cell for cell in the rows below it grows into a taller rectangle.
// Drawn without gaps between cells, the rectangles cover exactly the cells they join, so a map
// of a million subnets with one answer almost everywhere is drawn with a few thousand shapes.
#pragma once

#include <vector>

namespace tamsevo {

// Cells of a board [column, column + columns) x [row, row + rows), all of one class.
struct CellBlock {
  int row = 0;
  int column = 0;
  int rows = 0;
  int columns = 0;
  int cssClass = 0;
};

// The blocks covering every cell of a board whose class is not negative (a negative class is an
// empty cell), each cell in exactly one block. `classes` holds rows x columns classes, row by
// row. Blocks come in the order they close, from the top rows down.
std::vector<CellBlock> cellBlocks(int rows, int columns, const std::vector<int>& classes);

}  // namespace tamsevo
