#include "tamsevo/map/picture/picture_runs.h"

#include <cassert>
#include <cstddef>

namespace tamsevo {

std::vector<CellBlock> cellBlocks(int rows, int columns, const std::vector<int>& classes) {
  assert(classes.size() == static_cast<size_t>(rows) * static_cast<size_t>(columns) &&
         "one class per cell of the board");
  std::vector<CellBlock> blocks;
  // The block growing down from each column where a run of the row above started; rows == 0
  // where none is.
  std::vector<CellBlock> open(static_cast<size_t>(columns));
  for (int row = 0; row < rows; ++row) {
    const int* line = classes.data() + static_cast<size_t>(row) * columns;
    for (int start = 0; start < columns;) {
      int end = start + 1;
      while (end < columns && line[end] == line[start]) ++end;
      if (line[start] >= 0) {
        CellBlock& block = open[start];
        const bool continues = block.rows > 0 && block.row + block.rows == row &&
                               block.columns == end - start && block.cssClass == line[start];
        if (continues) {
          ++block.rows;
        } else {
          if (block.rows > 0) blocks.push_back(block);
          block = CellBlock{row, start, 1, end - start, line[start]};
        }
      }
      start = end;
    }
    // Blocks that this row did not continue are complete.
    for (CellBlock& block : open) {
      if (block.rows > 0 && block.row + block.rows <= row) {
        blocks.push_back(block);
        block.rows = 0;
      }
    }
  }
  for (const CellBlock& block : open) {
    if (block.rows > 0) blocks.push_back(block);
  }
  return blocks;
}

}  // namespace tamsevo
