// The picture of a map: a board of cells, one per subnet, coloured by the answer set each got.
#pragma once

#include <string>
#include <vector>

#include "tamsevo/map/grid/map_record.h"

namespace tamsevo {

// What the title line says about the run.
struct PictureInfo {
  std::string domain, type, resolver /*password hidden already*/, date;
  bool defaultGrid = false;  // the grid is the default 26 x 26 one: draw it with axis labels
};

// The board of cells, legend and title as one SVG document. Records come in grid order, one per
// subnet (after an interrupt, only those gathered).
std::string renderSvg(const std::vector<MapRecord>& records, const PictureInfo& info);

// One self-contained HTML page: the same SVG inline, the legend as a table, a tooltip per cell.
std::string renderHtml(const std::vector<MapRecord>& records, const PictureInfo& info);

}  // namespace tamsevo
