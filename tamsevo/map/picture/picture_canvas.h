// A row of boards too large for one element per cell, drawn on canvases: each board's cells
// travel as a palette of what they show and run-length-encoded palette indexes, and a small
// inline script paints them, zooms with the wheel, pans by dragging and names the cell under
// the pointer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/grid/map_record.h"
#include "tamsevo/map/picture/picture_layout.h"

namespace tamsevo {

// Boards of this many cells or more are drawn on a canvas in the HTML page (the board of every
// IPv4 /16 among them: as rectangles with tooltips its page would be ~8 MB).
inline constexpr size_t kCanvasCells = size_t{1} << 16;

// Whether the page draws a section's boards on canvases.
bool drawsOnCanvas(const Section& section);

// The style and script that the canvases of a page share, once in its head.
std::string canvasHead();

// A section's heading and boards as canvases with their data. `grid` (may be null) names the
// subnets of the cells; without it they are taken from the records.
std::string canvasSection(const Layout& layout, size_t index, const std::vector<MapRecord>& records,
                          const Grid* grid);

}  // namespace tamsevo
