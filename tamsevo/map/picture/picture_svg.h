// The picture drawn as SVG: the title lines, a row of boards per domain, and each row's legend.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tamsevo/map/grid/map_record.h"
#include "tamsevo/map/picture/picture_layout.h"

namespace tamsevo {

// What one SVG element of the picture holds. The SVG file is one element with all of it; the
// HTML page draws a row per element (the first with the title lines and the styles), with
// tooltips and without legends, which its tables give.
struct SvgPart {
  size_t firstSection = 0;
  size_t endSection = 0;
  bool titleLines = true;  // the title, caption and status, and the styles and patterns
  bool legends = true;
  bool tooltips = false;
};

std::string svgElement(const Layout& layout, const std::vector<MapRecord>& records,
                       const SvgPart& part);

// A cell's tooltip: its subnet, scope, rcode, answers, time and what it was inferred from.
std::string recordTooltip(const MapRecord& record);

// The lines a tooltip gives a record's reply: its scope, its rcode and its answers.
void appendReplyLines(std::string& text, const MapRecord& record);
// The lines a tooltip gives the scope claim a record tests and the record's error, if any.
void appendCheckAndError(std::string& text, const MapRecord& record);

// What a record got: its addresses, "no addresses (RCODE)" or "no reply".
std::string answerText(const MapRecord& record);

}  // namespace tamsevo
