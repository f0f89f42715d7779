// The picture of a map: a board of cells, one per subnet, coloured by the answer set each got;
// with several resolvers a board per resolver and one comparing them, with several domains a row
// of boards per domain.
#pragma once

#include <string>
#include <vector>

#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/grid/map_record.h"
#include "tamsevo/map/picture/picture_board.h"

namespace tamsevo {

// What the picture says about the run besides its records.
struct PictureInfo {
  std::string domain, type, resolver /*password hidden already*/, date;  // the title line
  // The grid asked from, when known (it must outlive the drawing): the board has a cell for each
  // of its subnets, laid out by its kind, and the picture counts records against its size.
  const Grid* grid = nullptr;
  bool interrupted = false;  // the run stopped before every subnet had its record
  // Every domain and every resolver asked (the resolvers as the records name them), in the
  // order given, so that their rows and boards come in that order and one without records
  // still has its boards. Either may be empty: the picture then takes them from the records,
  // in order of first appearance. With more than one, the title counts them.
  std::vector<std::string> domains = {};
  std::vector<std::string> resolvers = {};
  // How the boards of a grid of 2^n subnets are laid out; other grids are always row by row.
  BoardOrder order = BoardOrder::kRows;
};

// The boards, legends and title as one SVG document, as wide as all it draws. Records come as
// the run writes them: domain by domain, within one in grid order, each grid subnet's record of
// each resolver followed by the records refined inside it (after an interrupt, only those
// gathered).
std::string renderSvg(const std::vector<MapRecord>& records, const PictureInfo& info);

// One self-contained HTML page: the same boards inline, a row at a time, each row's legend and
// comparison as tables, a tooltip per cell.
std::string renderHtml(const std::vector<MapRecord>& records, const PictureInfo& info);

}  // namespace tamsevo
