/*
 * Writes a laid-out map as one SVG element, text appended piece by piece to a string. svgElement
 * walks a range of the layout's sections and hands a running y down the page: each section draws
 * its boards side by side, then its legends if the part has them, and returns the y below. Cells
 * carry class names instead of colours, so the names built while drawing must match the rules
 * appendStyleAndPatterns writes for the same layout. SVG paints in document order, which fixes the
 * order of calls: ground and frame first, then cells, then mosaics, then the crosses and rings
 * gathered meanwhile.
 */
#include "tamsevo/map/picture/picture_svg.h"

#include <algorithm>
#include <string_view>

#include "tamsevo/map/picture/markup_text.h"
#include "tamsevo/map/picture/picture_mosaic.h"
#include "tamsevo/map/picture/picture_runs.h"

namespace tamsevo {
namespace {

// The ground of the legend's note about hatched cells, which stand for inferred ones.
constexpr std::string_view kHatchNoteBackground = "#ffffff";
// The least size a broken claim's cross is drawn at, centred on its cell, so that it shows on
// boards of small cells.
constexpr int kMinCross = 7;
// Cells and tiles narrower than this carry no ring for a lookup that tested a claim.
constexpr int kMinRinged = 8;
// The space between one domain's row and legend and the next domain's heading.
constexpr int kSectionGap = 16;
// The most refined subnets a tooltip names one by one.
constexpr size_t kTooltipSubnets = 8;

// Light colours get dark stripes, dark colours light ones.
std::string_view stripeFor(std::string_view colour) {
  // Reads the two hex digits at offset 1, 3 or 5 of "#rrggbb" as red, green or blue. The colour
  // must have that full form: std::stoi throws where it finds no hex digit, and substr throws past
  // the end.
  auto channel = [&](size_t at) {
    return std::stoi(std::string(colour.substr(at, 2)), nullptr, 16);
  };
  // The weights add up to 1000, so the brightness stays in whole numbers, in thousandths of 0 to
  // 255. "#404040" gives 64 * 1000 = 64000, below 150000, and gets white stripes; "#ffffff" gives
  // 255000 and gets black ones.
  const int luma = 299 * channel(1) + 587 * channel(3) + 114 * channel(5);
  return luma > 150 * 1000 ? "#000000" : "#ffffff";
}

void appendInt(std::string& out, long long value) {
  out += std::to_string(value);
}

// Starts with its own blank, so calls can follow one another straight after a tag's name. The
// value is a number and so needs no escaping.
void appendAttribute(std::string& out, std::string_view name, long long value) {
  out += ' ';
  out += name;
  out += "=\"";
  appendInt(out, value);
  out += '"';
}

// `y` is the baseline of the text, not its top. `attributes` goes into the tag as it stands and
// must already be valid markup, while `text` goes through appendMarkupText.
void appendText(std::string& out, int x, int y, std::string_view attributes,
                std::string_view text) {
  out += "<text";
  appendAttribute(out, "x", x);
  appendAttribute(out, "y", y);
  if (!attributes.empty()) {
    out += ' ';
    out += attributes;
  }
  out += '>';
  appendMarkupText(out, text);
  out += "</text>\n";
}

// "<rect" and the rectangle's place and size.
void openRect(std::string& out, const TileRect& rect) {
  // Leaves the tag open: the caller adds its own attributes, starting with a blank, and closes it,
  // as appendRect and appendCell do.
  out += "<rect";
  appendAttribute(out, "x", rect.x);
  appendAttribute(out, "y", rect.y);
  appendAttribute(out, "width", rect.width);
  appendAttribute(out, "height", rect.height);
}

// `attributes` is written unescaped, so it has to be finished markup with its quotes in place.
void appendRect(std::string& out, const TileRect& rect, std::string_view attributes) {
  openRect(out, rect);
  out += ' ';
  out += attributes;
  out += "/>\n";
}

// The drawing of a fill's mark in a 6 px tile.
void appendMark(std::string& out, const Fill& fill) {
  switch (fill.mark) {
    case Mark::kNone:
      return;
    case Mark::kDots:
      // The centre (3, 3) with radius 1.3 keeps the dot clear of the tile's edges, so dots of
      // neighbouring tiles stay apart.
      out += "<circle cx=\"3\" cy=\"3\" r=\"1.3\" fill=\"" + fill.markColour + "\"/>";
      return;
    case Mark::kChecks:
      // The squares at (0, 0) and (3, 3) cover one diagonal of the tile; the other two quarters
      // keep the colour beneath, and repeating the tile gives the checkerboard.
      out += "<rect width=\"3\" height=\"3\" fill=\"" + fill.markColour +
             "\"/><rect x=\"3\" y=\"3\" width=\"3\" height=\"3\" fill=\"" + fill.markColour +
             "\"/>";
      return;
  }
}

// A 6 px tile of the fill, its mark over its colour; hatched adds stripes and turns the tile.
void appendPattern(std::string& out, const std::string& id, const Fill& fill, bool hatched) {
  // With userSpaceOnUse the 6 px are measured in the drawing's coordinates and not from each
  // shape's corner, so the pattern runs on unbroken across neighbouring cells of one class.
  out += "<pattern id=\"" + id + "\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\"";
  if (hatched) out += " patternTransform=\"rotate(45)\"";
  out += "><rect width=\"6\" height=\"6\" fill=\"" + fill.colour + "\"/>";
  appendMark(out, fill);
  if (hatched) {
    // The stripe takes 2 of the 6 px and comes last, over colour and mark alike; at 0.55 opacity
    // both still show through, so a hatched cell can be matched with its legend entry.
    out += "<rect width=\"2\" height=\"6\" fill=\"";
    out += stripeFor(fill.colour);
    out += "\" fill-opacity=\"0.55\"/>";
  }
  out += "</pattern>\n";
}

// The fill of a comparison class where the echoes differ: dots over its colour.
Fill echoFill(const CompareStyle& style) {
  // The dots take the contrasting black or white that stripeFor picks, so they show on a light
  // class and on a dark one.
  return Fill{std::string(style.colour), Mark::kDots, std::string(stripeFor(style.colour))};
}

// Writes the class rules first and then the patterns they point to, in two passes over the same
// entries. The conditions of both passes must stay alike, or a rule would name a pattern that does
// not exist. Entry 3 with a dotted fill and two inferred records gives c3 filled by pattern g3 and
// h3 filled by pattern p3.
void appendStyleAndPatterns(std::string& out, const Layout& layout) {
  out += "<defs>\n<style>";
  const auto& entries = layout.entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string id = std::to_string(i);
    out += ".c" + id + "{fill:";
    out += entries[i]->fill.mark == Mark::kNone ? entries[i]->fill.colour : "url(#g" + id + ")";
    out += "}";
    // An entry without inferred records gets no h class, so the hatched class may be given to a
    // cell only for an inferred record counted in its entry.
    if (entries[i]->inferred > 0) out += ".h" + id + "{fill:url(#p" + id + ")}";
  }
  // The comparison classes belong to boards that set resolvers against each other; with a single
  // resolver neither these rules nor the echo patterns below are written.
  if (layout.severalResolvers) {
    for (size_t kind = 0; kind < kCompareClasses; ++kind) {
      const CompareStyle& style = compareStyle(static_cast<CompareClass>(kind));
      out += ".";
      out += style.name;
      out += "{fill:";
      out += style.colour;
      out += "}.";
      out += style.name;
      out += "-echo{fill:url(#echo-";
      out += style.name;
      out += ")}";
    }
  }
  out += "</style>\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string id = std::to_string(i);
    if (entries[i]->fill.mark != Mark::kNone) appendPattern(out, "g" + id, entries[i]->fill, false);
    if (entries[i]->inferred > 0) appendPattern(out, "p" + id, entries[i]->fill, true);
  }
  // The id "pn" cannot clash with the entries' patterns, whose "p" is followed by digits. The
  // legend's hatch swatch refers to it by this id.
  if (layout.anyInferred) {
    appendPattern(out, "pn", Fill{std::string(kHatchNoteBackground), Mark::kNone, ""}, true);
  }
  if (layout.severalResolvers) {
    for (size_t kind = 0; kind < kCompareClasses; ++kind) {
      const CompareStyle& style = compareStyle(static_cast<CompareClass>(kind));
      appendPattern(out, "echo-" + std::string(style.name), echoFill(style), false);
    }
  }
  out += "</defs>\n";
}

// The white ground and grey frame of a board and its row and column labels.
void appendBoardFrame(std::string& out, const Section& section, int left, int top) {
  // Must run before the board's cells are drawn, since its white ground would cover them. Where a
  // cell is not drawn, this ground is what shows.
  const Board& board = section.board;
  const int cell = section.cell;
  const int boardWidth = board.columns * cell;
  if (boardWidth > 0) {
    // The rectangle lies one pixel outside the cells on each side, so its 1 px stroke, centred on
    // that edge, does not reach into them.
    appendRect(out, {left - 1, top - 1, boardWidth + 2, board.rows * cell + 2},
               "fill=\"#ffffff\" stroke=\"#888888\"");
  }
  // A step of 0 means that side has no labels; with both at 0 the group is left out instead of
  // written empty.
  if (section.rowEvery == 0 && section.columnEvery == 0) return;
  out += "<g font-size=\"" + std::to_string(kLabelSize) + "\" fill=\"#555555\">\n";
  // Labels of single columns stand over their middles, sparser ones start at their column.
  const bool centred = section.columnEvery == 1;
  // The step is tested before the column because a step of 0 would never move `i` on and the loop
  // would not end. With a step of 4, columns 0, 4, 8 and so on are labelled.
  for (int i = 0; section.columnEvery > 0 && i < board.columns; i += section.columnEvery) {
    const int x = left + i * cell + (centred ? cell / 2 : 0);
    appendText(out, x, top - 4, centred ? "text-anchor=\"middle\"" : "", board.columnLabels[i]);
  }
  for (int i = 0; section.rowEvery > 0 && i < board.rows; i += section.rowEvery) {
    // A label for each single row is set near the row's middle: with 20 px cells the first
    // baseline is at top + 13. Sparser labels sit by the upper edge of the row they name, at top +
    // 6.
    const int y = top + i * cell + (section.rowEvery == 1 ? cell / 2 + 3 : 6);
    appendText(out, left - 4, y, "text-anchor=\"end\"", board.rowLabels[i]);
  }
  out += "</g>\n";
}

// A cell or tile, with its tooltip on the page.
void appendCell(std::string& out, const TileRect& rect, std::string_view cssClass,
                const std::string* tooltip) {
  // Without a tooltip the tag closes at once; with one, the rectangle gets a title element as its
  // child, which browsers show on hover.
  openRect(out, rect);
  out += " class=\"";
  out += cssClass;
  if (tooltip == nullptr) {
    out += "\"/>\n";
    return;
  }
  out += "\"><title>";
  appendMarkupText(out, *tooltip);
  out += "</title></rect>\n";
}

// What is drawn over the cells: crosses on broken claims, rings on the lookups that tested one.
struct Overlay {
  // A cross marks a record whose claim was broken. A ring marks a lookup that tested a claim: open
  // when it agreed, filled when it got another answer.
  enum class Kind { kCross, kRing, kFilledRing };
  Kind kind = Kind::kCross;
  TileRect rect;
  // Set from stripeFor, which returns string literals, so the view stays valid for as long as the
  // overlays are kept. Crosses leave it empty.
  std::string_view colour;  // of a ring
};

void appendLine(std::string& out, int x1, int y1, int x2, int y2, std::string_view style) {
  out += "<line";
  appendAttribute(out, "x1", x1);
  appendAttribute(out, "y1", y1);
  appendAttribute(out, "x2", x2);
  appendAttribute(out, "y2", y2);
  out += ' ';
  out += style;
  out += "/>\n";
}

// A cross corner to corner, black over a white halo so it shows on any colour.
void appendCross(std::string& out, const TileRect& rect) {
  // A cell smaller than kMinCross gets a cross that reaches over its neighbours but keeps its
  // centre. A 3 px cell at x = 10 gives width 7 and left = 10 + 1 - 3 = 8, so the cross runs from
  // 8 to 15 around the cell's middle at 11.5.
  const int width = std::max(rect.width, kMinCross);
  const int height = std::max(rect.height, kMinCross);
  const int left = rect.x + rect.width / 2 - width / 2;
  const int top = rect.y + rect.height / 2 - height / 2;
  // Both white lines are drawn before both black ones; finishing one diagonal at a time would lay
  // the second halo across the first black line.
  for (std::string_view style : {std::string_view("stroke=\"#ffffff\" stroke-width=\"3\""),
                                 std::string_view("stroke=\"#000000\" stroke-width=\"1.5\"")}) {
    appendLine(out, left, top, left + width, top + height, style);
    appendLine(out, left + width, top, left, top + height, style);
  }
}

void appendOverlays(std::string& out, const std::vector<Overlay>& overlays) {
  if (overlays.empty()) return;
  // The overlays ignore the pointer, so hovering over a cross or ring still reaches the cell
  // beneath and its tooltip.
  out += "<g class=\"claims\" pointer-events=\"none\" stroke-linecap=\"square\">\n";
  for (const Overlay& overlay : overlays) {
    if (overlay.kind == Overlay::Kind::kCross) {
      appendCross(out, overlay.rect);
      continue;
    }
    const TileRect& r = overlay.rect;
    out += "<circle";
    appendAttribute(out, "cx", r.x + r.width / 2);
    appendAttribute(out, "cy", r.y + r.height / 2);
    // The radius is a quarter of the shorter side and at least 2: a 20 px cell gets 5, an 8 px one
    // gets 2.
    appendAttribute(out, "r", std::max(2, std::min(r.width, r.height) / 4));
    out += " stroke=\"";
    out += overlay.colour;
    out += "\" stroke-width=\"1.5\" fill=\"";
    out += overlay.kind == Overlay::Kind::kFilledRing ? overlay.colour : "none";
    out += "\"/>\n";
  }
  out += "</g>\n";
}

// `record` is an index into the run's records, turned here into that of its legend entry. The
// result has to be a class that appendStyleAndPatterns defined.
std::string cellClass(const Layout& layout, size_t record, bool hatched) {
  std::string name(hatched ? "h" : "c");
  name += std::to_string(layout.entryOf[record]);
  return name;
}

// The overlays a record drawn at `rect` carries.
void noteOverlays(std::vector<Overlay>& overlays, const Layout& layout, const ClaimTally& claims,
                  const MapRecord& record, size_t index, const TileRect& rect) {
  // The cross comes before the size test, so a broken claim shows at any cell size, while rings
  // are dropped on small cells. A record that tested one claim and had its own broken gets both.
  if (claims.broken.count(record.subnet) > 0) overlays.push_back({Overlay::Kind::kCross, rect, {}});
  if (!record.check || rect.width < kMinRinged || rect.height < kMinRinged) return;
  // A check without a verdict counts as agreeing, as it does in the claim tally and in the tooltip
  // text.
  const Overlay::Kind kind =
      record.agrees.value_or(true) ? Overlay::Kind::kRing : Overlay::Kind::kFilledRing;
  // The ring takes its colour from the fill of the entry the record is drawn in, so it stands out
  // against that very cell.
  overlays.push_back({kind, rect, stripeFor(layout.entries[layout.entryOf[index]]->fill.colour)});
}

std::string tileTooltip(const std::vector<MapRecord>& records, const MosaicTile& tile) {
  // An empty `finer` means the tile stands for one record and gets that record's own tooltip.
  // Otherwise the tile sums up several records and its text names the part of the cell it covers.
  if (tile.finer.empty()) {
    std::string text = recordTooltip(records[tile.record]);
    if (records[tile.record].parent) {
      text += "\nrefined in ";
      text += *records[tile.record].parent;
    }
    return text;
  }
  std::string text = tile.subnet;
  text += "\n";
  text += std::to_string(tile.finer.size());
  text += " finer subnets, drawn in the answer most of its addresses got:\n";
  text += answerText(records[tile.record]);
  for (size_t i = 0; i < tile.finer.size() && i < kTooltipSubnets; ++i) {
    const MapRecord& finer = records[tile.finer[i]];
    text += "\n";
    text += finer.subnet;
    text += ": ";
    text += answerText(finer);
  }
  // With 11 finer records the loop has named 8, and this line adds "and 3 more".
  if (tile.finer.size() > kTooltipSubnets) {
    text += "\nand ";
    text += std::to_string(tile.finer.size() - kTooltipSubnets);
    text += " more";
  }
  return text;
}

// The cell of a grid record and, when it was refined, the mosaic of its finer records.
void appendCellWithMosaic(std::string& out, std::vector<Overlay>& overlays, const Layout& layout,
                          const Section& section, const ResolverRecords& resolver,
                          const CellRecords& cell, const TileRect& rect,
                          const std::vector<MapRecord>& records, bool tooltips, bool drawCell) {
  // The cell must have a grid record: it is read here without a test, and appendResolverBoard
  // skips the cells that have none.
  const size_t index = *cell.record;
  const MapRecord& record = records[index];
  std::string tooltip;
  if (tooltips) {
    tooltip = recordTooltip(record);
    if (!cell.refined.empty()) {
      tooltip += "\nrefined into " + std::to_string(cell.refined.size()) + " finer subnets";
    }
  }
  // `drawCell` is false when the cell is already covered by a block. Its overlays and mosaic are
  // still handled below, since blocks know nothing of them.
  if (drawCell) {
    appendCell(out, rect, cellClass(layout, index, record.inferred.has_value()),
               tooltips ? &tooltip : nullptr);
  }
  noteOverlays(overlays, layout, resolver.claims, record, index, rect);
  if (cell.refined.empty()) return;
  // The tiles come coarser first and must be drawn in that order, so that a finer subnet lands on
  // top of the one it lies in.
  for (const MosaicTile& tile :
       mosaicTiles(records, index, cell.refined, layout.entryOf, section.depth)) {
    const TileRect at = tileRect(rect.x, rect.y, rect.width, tile);
    // A tile that sums up finer records may mix asked and inferred ones, so it is not hatched;
    // only a single record's own tile can be.
    const bool hatched = tile.finer.empty() && records[tile.record].inferred.has_value();
    if (tooltips) tooltip = tileTooltip(records, tile);
    appendCell(out, at, cellClass(layout, tile.record, hatched), tooltips ? &tooltip : nullptr);
    if (tile.finer.empty()) {
      noteOverlays(overlays, layout, resolver.claims, records[tile.record], tile.record, at);
      continue;
    }
    // One broken claim among the finer records is enough to cross the whole tile. Such tiles get
    // no rings, as they stand for no single lookup.
    const bool broken = std::any_of(tile.finer.begin(), tile.finer.end(), [&](size_t finer) {
      return resolver.claims.broken.count(records[finer].subnet) > 0;
    });
    if (broken) overlays.push_back({Overlay::Kind::kCross, at, {}});
  }
}

// Numbers count from 1: the first resolver's board in the second section is "cells-2-1", and the
// comparison board there is "cells-2-compare". A picture of one section with one resolver has a
// single board, plain "cells".
std::string boardId(const Layout& layout, size_t section, const BoardSlot& slot) {
  if (layout.sections.size() == 1 && !layout.severalResolvers) return "cells";
  return "cells-" + std::to_string(section + 1) + "-" +
         (slot.resolver ? std::to_string(*slot.resolver + 1) : std::string("compare"));
}

TileRect cellRect(const Section& section, const BoardSlot& slot, int top, size_t cell) {
  // Cells are spaced by section.cell but drawn section.side wide, so any difference between the
  // two is left as a gap. With cell 10 and side 9, column 3 starts 30 px from the board's left
  // edge and ends at 39.
  const CellPlace& place = section.board.places[cell];
  return {slot.left + place.column * section.cell, top + place.row * section.cell, section.side,
          section.side};
}

// Whether a board's cells are drawn joined into blocks: when the part gives no tooltip per cell
// (the SVG file; each block gets a tooltip of its own), so that nothing tells one cell from its
// neighbours but its class, and when the cells touch, so that a block covers what its cells
// would.
bool joinsCells(const Section& section, bool tooltips) {
  return !tooltips && section.side == section.cell;
}

// The cells of a board as blocks of one class each; `classOfCell` gives the class of each of
// the section's cells (negative: not drawn), `names` the CSS name of each class and `labels`
// what it shows. A block's tooltip names its class's label and the first and last subnet it
// holds in grid order, which are all its subnets only when it lies in one row of a board laid
// out row by row.
void appendCellBlocks(std::string& out, const Section& section, const BoardSlot& slot, int top,
                      const std::vector<int>& classOfCell, const std::vector<std::string>& names,
                      const std::vector<std::string>& labels) {
  const Board& board = section.board;
  const size_t cells = static_cast<size_t>(board.rows) * board.columns;
  // Places of the board that no cell fills keep class -1, which cellBlocks leaves out, so no block
  // covers them.
  std::vector<int> classes(cells, -1);
  std::vector<size_t> cellAt(cells, 0);
  for (size_t cell = 0; cell < classOfCell.size(); ++cell) {
    const CellPlace& place = board.places[cell];
    // Cells are numbered in the section's order, which need not be row by row, whereas cellBlocks
    // wants the board's rows one after another. On a board of 16 columns, the cell at row 2,
    // column 3 goes to 35, and `cellAt` keeps the way back to its number.
    const size_t at = static_cast<size_t>(place.row) * board.columns + place.column;
    classes[at] = classOfCell[cell];
    cellAt[at] = cell;
  }
  const std::vector<std::string>& subnets = section.records->subnets;
  std::string tooltip;
  for (const CellBlock& block : cellBlocks(board.rows, board.columns, classes)) {
    // Both start values lie beyond the range to be found, so the first cell replaces them as
    // needed. A block holds at least one cell, which makes `first` a valid index by the time it is
    // used.
    size_t first = subnets.size();
    size_t last = 0;
    for (int row = block.row; row < block.row + block.rows; ++row) {
      for (int column = block.column; column < block.column + block.columns; ++column) {
        // Every place inside a block has a class of 0 or more and was therefore filled by the loop
        // above, so `cellAt` holds a real cell here and not its starting 0.
        const size_t cell = cellAt[static_cast<size_t>(row) * board.columns + column];
        first = std::min(first, cell);
        last = std::max(last, cell);
      }
    }
    const size_t count = static_cast<size_t>(block.rows) * block.columns;
    tooltip = subnets[first];
    if (count > 1) {
      tooltip += " to ";
      tooltip += subnets[last];
      tooltip += ", ";
      tooltip += std::to_string(count);
      tooltip += " subnets";
    }
    tooltip += "\n";
    tooltip += labels[block.cssClass];
    // Sizes are multiples of section.cell, which equals section.side whenever cells are joined;
    // with gaps between cells a block would paint over them.
    appendCell(out,
               {slot.left + block.column * section.cell, top + block.row * section.cell,
                block.columns * section.cell, block.rows * section.cell},
               names[block.cssClass], &tooltip);
  }
}

void appendResolverBoard(std::string& out, const Layout& layout, const Section& section,
                         const std::string& id, const BoardSlot& slot, int top,
                         const std::vector<MapRecord>& records, bool tooltips) {
  // The slot must be a resolver's; appendSection sends a slot without one to appendCompareBoard.
  const ResolverRecords& resolver = section.records->resolvers[*slot.resolver];
  std::vector<Overlay> overlays;
  // crispEdges asks the renderer not to smooth edges, which would otherwise leave faint seams
  // between touching cells.
  out += "<g id=\"" + id + "\" shape-rendering=\"crispEdges\">\n";
  const bool joined = joinsCells(section, tooltips);
  if (joined) {
    // Class 2 * entry for a cell asked, one more for a hatched (inferred) one.
    std::vector<int> classOfCell(resolver.cells.size(), -1);
    std::vector<std::string> names(2 * layout.entries.size());
    std::vector<std::string> labels(2 * layout.entries.size());
    for (size_t entry = 0; entry < layout.entries.size(); ++entry) {
      names[2 * entry] = 'c' + std::to_string(entry);
      names[2 * entry + 1] = 'h' + std::to_string(entry);
      // The section's own entries are the only ones its cells show.
      if (entry < section.firstEntry || entry - section.firstEntry >= section.labels.size()) {
        continue;
      }
      labels[2 * entry] = section.labels[entry - section.firstEntry];
      labels[2 * entry + 1] = labels[2 * entry] + " (inferred)";
    }
    // A cell that was not gathered stays at -1 and shows the ground. An inferred record in entry 3
    // becomes class 2 * 3 + 1 = 7, whose name is h3.
    for (size_t cell = 0; cell < resolver.cells.size(); ++cell) {
      if (!resolver.cells[cell].record) continue;
      const size_t record = *resolver.cells[cell].record;
      classOfCell[cell] = static_cast<int>(2 * layout.entryOf[record] +
                                           (records[record].inferred.has_value() ? 1 : 0));
    }
    appendCellBlocks(out, section, slot, top, classOfCell, names, labels);
  }
  // Runs after the blocks even when they have drawn every cell, because mosaics must lie over them
  // and each record's crosses and rings still have to be gathered.
  for (size_t cell = 0; cell < resolver.cells.size(); ++cell) {
    if (!resolver.cells[cell].record) continue;
    appendCellWithMosaic(out, overlays, layout, section, resolver, resolver.cells[cell],
                         cellRect(section, slot, top, cell), records, tooltips, !joined);
  }
  out += "</g>\n";
  // Written once the cells' group is closed: the marks then lie over all cells, including
  // neighbours drawn later, and stay out of the crispEdges setting, which would roughen circles
  // and diagonals.
  appendOverlays(out, overlays);
}

// Meant for complete cells: each resolver's record is read below without a test, so the caller
// must have skipped cells where one is missing.
std::string compareTooltip(const Section& section, size_t cell,
                           const std::vector<MapRecord>& records) {
  const CellComparison& comparison = section.comparisons[cell];
  std::string text = section.records->subnets[cell];
  text += "\n";
  text += compareStyle(compareClassOf(comparison)).label;
  if (comparison.echoesDiffer) text += "\nthe client-subnet echoes differ";
  for (size_t resolver = 0; resolver < section.records->resolvers.size(); ++resolver) {
    const MapRecord& record = records[*section.records->resolvers[resolver].cells[cell].record];
    text += "\n";
    text += resolverTag(resolver);
    text += " ";
    text += answerText(record);
    // An inferred record was not asked for itself, so its source is named in place of an echo. A
    // record that is neither inferred nor replied to gets nothing after its answer text.
    if (record.inferred) {
      text += " (inferred from ";
      text += *record.inferred;
      text += ")";
    } else if (record.rcode) {
      text += " (echo ";
      text += record.ecs ? ecsText(*record.ecs) : "unknown";
      if (record.echo) {
        text += " ";
        text += *record.echo;
      }
      text += ")";
    }
  }
  return text;
}

// Draws the cells every resolver has a record of and leaves the others as bare ground. There are
// no mosaics or overlays here, so once the blocks are written the board is finished.
void appendCompareBoard(std::string& out, const Section& section, const std::string& id,
                        const BoardSlot& slot, int top, const std::vector<MapRecord>& records,
                        bool tooltips) {
  out += "<g id=\"" + id + "\" shape-rendering=\"crispEdges\">\n";
  if (joinsCells(section, tooltips)) {
    // Class 2 * kind, one more where the echoes differ.
    std::vector<int> classOfCell(section.comparisons.size(), -1);
    std::vector<std::string> names(2 * kCompareClasses);
    std::vector<std::string> labels(2 * kCompareClasses);
    for (size_t kind = 0; kind < kCompareClasses; ++kind) {
      const CompareStyle& style = compareStyle(static_cast<CompareClass>(kind));
      names[2 * kind] = style.name;
      names[2 * kind + 1] = names[2 * kind] + "-echo";
      labels[2 * kind] = style.label;
      labels[2 * kind + 1] = labels[2 * kind] + "\nthe client-subnet echoes differ";
    }
    for (size_t cell = 0; cell < section.comparisons.size(); ++cell) {
      const CellComparison& comparison = section.comparisons[cell];
      if (!comparison.complete) continue;
      classOfCell[cell] = static_cast<int>(2 * static_cast<size_t>(compareClassOf(comparison)) +
                                           (comparison.echoesDiffer ? 1 : 0));
    }
    appendCellBlocks(out, section, slot, top, classOfCell, names, labels);
    out += "</g>\n";
    return;
  }
  std::string tooltip;
  for (size_t cell = 0; cell < section.comparisons.size(); ++cell) {
    const CellComparison& comparison = section.comparisons[cell];
    if (!comparison.complete) continue;
    // The name and its "-echo" ending must match the rules in the style block; the joined branch
    // above builds the same names.
    std::string cssClass(compareStyle(compareClassOf(comparison)).name);
    if (comparison.echoesDiffer) cssClass += "-echo";
    if (tooltips) tooltip = compareTooltip(section, cell, records);
    appendCell(out, cellRect(section, slot, top, cell), cssClass, tooltips ? &tooltip : nullptr);
  }
  out += "</g>\n";
}

// A legend line's swatch at (kMargin, y).
void appendSwatch(std::string& out, const LegendLine& line, int y) {
  // What `line.index` means depends on the swatch: a legend entry for kEntry, a comparison class
  // for kCompare. The other swatches do not use it.
  const TileRect box{kMargin, y, kSwatch, kSwatch};
  const int half = kSwatch / 2;
  switch (line.swatch) {
    case LegendLine::Swatch::kEntry:
      // Uses the class of the entry's cells, so the swatch cannot differ in colour or mark from
      // what the board shows.
      appendRect(out, box, "class=\"c" + std::to_string(line.index) + "\" stroke=\"#888888\"");
      return;
    case LegendLine::Swatch::kHatch:
      appendRect(out, box, "fill=\"url(#pn)\" stroke=\"#888888\"");
      return;
    case LegendLine::Swatch::kMosaic:
      appendRect(out, box, "fill=\"#bbbbbb\" stroke=\"#888888\"");
      // The two dark parts lie where mosaic tiles would: the upper right quarter is a tile two
      // bits deep, and the left half of the lower left quarter one three bits deep.
      appendRect(out, {kMargin + half, y, half, half}, "fill=\"#666666\"");
      appendRect(out, {kMargin, y + half, half / 2, half}, "fill=\"#666666\"");
      return;
    case LegendLine::Swatch::kCheck:
      appendRect(out, box, "fill=\"#ffffff\" stroke=\"#888888\"");
      out += "<circle";
      appendAttribute(out, "cx", kMargin + half);
      appendAttribute(out, "cy", y + half);
      out += " r=\"4\" stroke=\"#000000\" stroke-width=\"1.5\" fill=\"none\"/>\n";
      return;
    case LegendLine::Swatch::kCross:
      appendRect(out, box, "fill=\"#ffffff\" stroke=\"#888888\"");
      appendCross(out, {kMargin + 2, y + 2, kSwatch - 4, kSwatch - 4});
      return;
    case LegendLine::Swatch::kCompare:
      appendRect(out, box,
                 "class=\"" +
                     std::string(compareStyle(static_cast<CompareClass>(line.index)).name) +
                     "\" stroke=\"#888888\"");
      return;
    case LegendLine::Swatch::kEchoes:
      // Stands for all the echo classes by showing one of them; it needs a comparison style named
      // "same" and the rules written when there are several resolvers.
      appendRect(out, box, "class=\"same-echo\" stroke=\"#888888\"");
      return;
    case LegendLine::Swatch::kNone:
      return;
  }
}

// Legend lines under a heading from y on; gives the y below them.
int appendLegendLines(std::string& out, const Layout& layout, const std::string& id,
                      const std::string& heading, const std::vector<LegendLine>& lines, int y) {
  // Moves down to the heading's baseline; the 10 px added after it lead to the top of the first
  // swatch.
  y += 20;
  appendText(out, kMargin, y, "font-weight=\"bold\"", heading);
  y += 10;
  out += "<g id=\"" + id + "\" font-size=\"" + std::to_string(kTextSize) + "\">\n";
  for (const LegendLine& line : lines) {
    appendSwatch(out, line, y);
    if (!line.count.empty()) {
      appendText(out, layout.countRight, y + 11, "text-anchor=\"end\"", line.count);
    }
    // A long text is broken at the layout's limit, and its further lines start at the same left
    // edge as the first. The count stands beside the first line and ends at countRight, so that
    // numbers line up by their last digit.
    const std::vector<std::string> texts = wrapped(line.text, layout.wrapLimit);
    for (size_t i = 0; i < texts.size(); ++i) {
      appendText(out, layout.labelLeft, y + 11 + static_cast<int>(i) * kLegendLine, "", texts[i]);
    }
    // The taller of swatch and text decides the step, so neither a one-line entry's swatch nor a
    // wrapped text runs into the next entry.
    y += std::max(kSwatch + 4, static_cast<int>(texts.size()) * kLegendLine + 3);
  }
  out += "</g>\n";
  return y;
}

// A row of boards from y on, with its heading and, in the SVG file, its legend; gives the y
// below it.
int appendSection(std::string& out, const Layout& layout, size_t index,
                  const std::vector<MapRecord>& records, const SvgPart& part, int y) {
  const Section& section = layout.sections[index];
  // Heading, board labels and column labels each take height only when present, so a plain section
  // starts its board close to `y`.
  if (!section.heading.empty()) {
    appendText(out, kMargin, y + 22,
               "font-size=\"" + std::to_string(kHeadingSize) + "\" font-weight=\"bold\"",
               section.heading);
    y += kHeadingHeight;
  }
  if (layout.severalResolvers) {
    for (const BoardSlot& slot : section.slots) {
      appendText(out, slot.left, y + 20, "font-weight=\"bold\"", slot.label);
    }
    y += kBoardLabelHeight;
  }
  // All boards of the section share this top. The column labels' height is kept free above it
  // because appendBoardFrame writes those labels upwards from there.
  const int top = y + 4 + section.columnLabelsHeight;
  for (const BoardSlot& slot : section.slots) {
    appendBoardFrame(out, section, slot.left, top);
    const std::string id = boardId(layout, index, slot);
    if (slot.resolver) {
      appendResolverBoard(out, layout, section, id, slot, top, records, part.tooltips);
    } else {
      appendCompareBoard(out, section, id, slot, top, records, part.tooltips);
    }
  }
  int bottom = top + section.board.rows * section.cell;
  if (!part.legends) return bottom;
  // The first section's legends have the plain ids "legend" and "comparison", and later ones add
  // their number from 1, as in "legend-2", so ids stay distinct within the picture.
  const std::string suffix = index == 0 ? "" : "-" + std::to_string(index + 1);
  bottom = appendLegendLines(out, layout, "legend" + suffix, section.legendHeading,
                             section.legendLines, bottom);
  if (!section.compareHeading.empty()) {
    bottom = appendLegendLines(out, layout, "comparison" + suffix, section.compareHeading,
                               section.compareLines, bottom);
  }
  return bottom;
}

}  // namespace

std::string answerText(const MapRecord& record) {
  // Addresses are looked at first, then whether there was a reply at all: a missing rcode means
  // none came, while an rcode without addresses is named, as in "no addresses (NXDOMAIN)".
  if (!record.answers.empty()) return joined(record.answers, " ");
  if (!record.rcode) return "no reply";
  return "no addresses (" + *record.rcode + ")";
}

// The subnet and the reply lines are there for every record; time, source, check and error appear
// only when the record has them. Each optional line brings its own line break in front, so the
// text does not end in an empty line.
std::string recordTooltip(const MapRecord& record) {
  std::string text = record.subnet;
  text += "\n";
  appendReplyLines(text, record);
  if (record.ms) {
    text += "\n";
    text += std::to_string(*record.ms);
    text += " ms";
  }
  if (record.inferred) {
    text += "\ninferred from ";
    text += *record.inferred;
  }
  appendCheckAndError(text, record);
  return text;
}

// Adds exactly three lines (scope, rcode, addresses) with no break before the first or after the
// last; the caller sets those. A record that has none of the three reads "no scope", "no reply",
// "no addresses".
void appendReplyLines(std::string& text, const MapRecord& record) {
  // Appended piece by piece: g++ 12 warns (-Wrestrict) on a literal joined to a new string.
  text += record.scope ? "scope " : "no scope";
  if (record.scope) text += std::to_string(*record.scope);
  text += "\n";
  text += record.rcode.value_or("no reply");
  text += "\n";
  text += record.answers.empty() ? "no addresses" : joined(record.answers, " ");
}

// Both lines start with a break, so this has to follow other text, and a record without check or
// error leaves `text` unchanged.
void appendCheckAndError(std::string& text, const MapRecord& record) {
  if (record.check) {
    text += "\ntests the scope claim of ";
    text += *record.check;
    text += record.agrees.value_or(true) ? ": agrees" : ": another answer, the claim is broken";
  }
  if (record.error) {
    text += "\nerror: ";
    text += *record.error;
  }
}

std::string svgElement(const Layout& layout, const std::vector<MapRecord>& records,
                       const SvgPart& part) {
  // The body is built first because the element's height stands in its opening tag and is known
  // only once the last section has been drawn.
  std::string body;
  // A rough guess at the bytes per record, larger with tooltips, that spares repeated growth of
  // the string; more text than this still fits.
  body.reserve(records.size() * (part.tooltips ? 160 : 56) + 4096);
  int y = 4;
  if (part.titleLines) {
    appendText(body, kMargin, kMargin + 16,
               "font-size=\"" + std::to_string(kTitleSize) + "\" font-weight=\"bold\"",
               layout.title);
    appendText(body, kMargin, kMargin + 36,
               "font-size=\"" + std::to_string(kCaptionSize) + "\" fill=\"#555555\"",
               layout.caption);
    if (!layout.status.empty()) {
      appendText(body, kMargin, kMargin + 54, "font-weight=\"bold\" fill=\"#b00020\"",
                 layout.status);
    }
    y = layout.textBottom;
  }
  // The range is half open: firstSection 1 and endSection 3 draw sections 1 and 2, with the gap
  // between them but none before the first.
  for (size_t index = part.firstSection; index < part.endSection; ++index) {
    if (index > part.firstSection) y += kSectionGap;
    y = appendSection(body, layout, index, records, part, y);
  }
  const int height = y + kMargin;

  std::string out;
  out.reserve(body.size() + 4096);
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\"";
  appendAttribute(out, "width", layout.width);
  appendAttribute(out, "height", height);
  out += " viewBox=\"0 0 " + std::to_string(layout.width) + " " + std::to_string(height) +
         "\" font-family=\"monospace\" font-size=\"" + std::to_string(kTextSize) + "\">\n";
  // Class rules and patterns go with the title lines. A part drawn without them has no definitions
  // of its own, so its cells get their fills only in a document that also holds a part with them.
  if (part.titleLines) appendStyleAndPatterns(out, layout);
  // The ground has to come before the body, or it would cover everything drawn.
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  out += body;
  out += "</svg>\n";
  return out;
}

}  // namespace tamsevo
