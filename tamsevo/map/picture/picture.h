// The picture of a map: a board of cells, one per subnet, coloured by the answer set each got.
#pragma once

#include <string>
#include <vector>

#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/grid/map_record.h"

namespace tamsevo {

// What the picture says about the run besides its records.
struct PictureInfo {
  std::string domain, type, resolver /*password hidden already*/, date;  // the title line
  // The grid asked from, when known (it must outlive the drawing): the board has a cell for each
  // of its subnets, laid out by its kind, and the picture counts records against its size.
  const Grid* grid = nullptr;
  bool interrupted = false;  // the run stopped before every subnet had its record
};

// The board of cells, legend and title as one SVG document, as wide as all it draws. Records
// come in grid order, one per subnet (after an interrupt, only those gathered).
std::string renderSvg(const std::vector<MapRecord>& records, const PictureInfo& info);

// One self-contained HTML page: the same SVG inline, the legend as a table, a tooltip per cell.
std::string renderHtml(const std::vector<MapRecord>& records, const PictureInfo& info);

}  // namespace tamsevo
