// STAND-IN on the map-core branch only: the picture's interface as agreed, so tamsevo-map links
// before the picture itself (built on its own branch) is merged. Replace with that branch's file.
#pragma once

#include <string>
#include <vector>

#include "tamsevo/map/map_record.h"

namespace tamsevo {

// What the picture's title line shows.
struct PictureInfo {
  std::string domain, type, resolver /*password hidden*/, date;
  bool defaultGrid = false;
};

// The map as an SVG board of cells, one per record (records in grid order).
std::string renderSvg(const std::vector<MapRecord>& records, const PictureInfo& info);

// One self-contained HTML file with the same board, a legend table and a tooltip per cell.
std::string renderHtml(const std::vector<MapRecord>& records, const PictureInfo& info);

}  // namespace tamsevo
