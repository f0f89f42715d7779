#include "tamsevo/map/picture/picture.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/map/picture/markup_text.h"
#include "tamsevo/map/picture/picture_board.h"
#include "tamsevo/map/picture/picture_legend.h"

namespace tamsevo {
namespace {

constexpr int kMargin = 16;
constexpr int kMinWidth = 480;
constexpr int kTitleSize = 14;
constexpr int kTextSize = 12;
constexpr int kCaptionSize = 11;
constexpr int kLabelSize = 9;
constexpr int kSwatch = 14;
constexpr int kLegendLine = 15;
constexpr int kSparseLabels = 32;
// The advance of a monospace character per pixel of font size: the document is sized around its
// text from this estimate, since an SVG cannot measure text itself.
constexpr double kCharAdvance = 0.6;

// The ground of the legend's note about hatched cells, which stand for inferred ones.
constexpr std::string_view kHatchNoteBackground = "#ffffff";

size_t characters(std::string_view text) {
  return static_cast<size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
}

int textWidth(size_t chars, int fontSize) {
  return static_cast<int>(static_cast<double>(chars) * kCharAdvance * fontSize + 0.5);
}

int cellSize(const Board& board) {
  switch (board.shape) {
    case BoardShape::kDefaultGrid:
      return 24;
    case BoardShape::kOctets:
      return 3;
    case BoardShape::kFilled:
      return board.columns == 0 ? 0 : std::clamp(640 / board.columns, 1, 32);
  }
  return 0;
}

// Every how many rows (or columns) a label is drawn so that labels `spacing` pixels apart do
// not touch: every one when they fit, else a power of two at least kSparseLabels apart, which
// reads better than a crowded row of numbers.
int labelStride(int cell, int spacing) {
  if (cell >= spacing) return 1;
  int every = 2;
  while (every * cell < std::max(spacing, kSparseLabels) && every < (1 << 20)) every *= 2;
  return every;
}

// Light colours get dark stripes, dark colours light ones.
std::string_view stripeFor(std::string_view colour) {
  auto channel = [&](size_t at) {
    return std::stoi(std::string(colour.substr(at, 2)), nullptr, 16);
  };
  const int luma = 299 * channel(1) + 587 * channel(3) + 114 * channel(5);
  return luma > 150 * 1000 ? "#000000" : "#ffffff";
}

void appendInt(std::string& out, long long value) {
  out += std::to_string(value);
}

void appendAttribute(std::string& out, std::string_view name, long long value) {
  out += ' ';
  out += name;
  out += "=\"";
  appendInt(out, value);
  out += '"';
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// Everything both documents draw, laid out once.
struct Layout {
  Board board;
  Legend legend;
  std::vector<std::string> labels;  // per legend entry: its addresses, or what it stands for
  std::string title;
  std::string caption;
  std::string status;  // what stopped the run early; empty when nothing did
  size_t inferred = 0;
  int cell = 0;
  int rowEvery = 0;     // a row label every so many rows; 0: none
  int columnEvery = 0;  // a column label every so many columns; 0: none
  int boardLeft = 0;
  int boardTop = 0;
  int width = 0;
  // The legend's columns: the counts end at countRight, the labels start at labelLeft and are
  // wrapped to wrapLimit characters.
  int countRight = 0;
  int labelLeft = 0;
  size_t wrapLimit = 0;
};

std::string subnetCount(size_t count) {
  return std::to_string(count) + (count == 1 ? " subnet" : " subnets");
}

std::string entryLabel(const LegendEntry& entry) {
  switch (entry.kind) {
    case AnswerKind::kAddresses:
      return joined(entry.answers, " ");
    case AnswerKind::kOtherSets:
      return "and " + std::to_string(entry.sets) + " more sets (" + subnetCount(entry.subnets) +
             ")";
    case AnswerKind::kNoAddresses:
      return entry.rcode == "NOERROR" ? "no addresses (NOERROR: NODATA)"
                                      : "no addresses (" + entry.rcode + ")";
    case AnswerKind::kNoReply:
      return "no reply";
  }
  return {};
}

std::string legendHeading(const Legend& legend) {
  return std::to_string(legend.answerSets) +
         (legend.answerSets == 1 ? " answer set" : " answer sets") + ", most subnets first";
}

std::string hatchNote(size_t inferred) {
  return "hatched: not asked, inferred from the reply of a covering subnet (" +
         std::to_string(inferred) + ")";
}

// An entry's line in the drawn legend: its label, and how many of its cells are hatched.
std::string legendLine(const LegendEntry& entry, const std::string& label) {
  if (entry.inferred == 0) return label;
  return label + " (" + std::to_string(entry.inferred) + " inferred)";
}

// The longest word of a text, in characters.
size_t longestWord(std::string_view text) {
  size_t longest = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    longest = std::max(longest, characters(text.substr(start, end - start)));
    start = end + 1;
  }
  return longest;
}

// The title, the caption (what the board shows) and the status line (what cut the run short).
void describe(Layout& layout, const std::vector<MapRecord>& records, const PictureInfo& info) {
  std::vector<std::string> titleParts;
  for (const std::string* part : {&info.domain, &info.type, &info.resolver, &info.date}) {
    if (!part->empty()) titleParts.push_back(*part);
  }
  layout.title = joined(titleParts, " \xC2\xB7 ");

  const size_t gridSize = info.grid != nullptr ? info.grid->size() : 0;
  const bool partial = info.interrupted && gridSize > 0;
  const std::string count = partial
                                ? std::to_string(records.size()) + " of " + subnetCount(gridSize)
                                : subnetCount(records.size());
  switch (layout.board.shape) {
    case BoardShape::kDefaultGrid:
    case BoardShape::kOctets:
      layout.caption = count + " a.b.0.0/16: row a, column b";
      break;
    case BoardShape::kFilled:
      layout.caption = count + " in grid order, row by row; column +n: the n-th subnet after the " +
                       "row's first";
      break;
  }
  if (info.interrupted) {
    layout.status = partial ? "Interrupted: " + std::to_string(records.size()) + " of " +
                                  subnetCount(gridSize) + " gathered, the other cells are empty"
                            : "Interrupted: " + subnetCount(records.size()) + " gathered";
  }
}

Layout layOut(const std::vector<MapRecord>& records, const PictureInfo& info) {
  Layout layout;
  layout.board = layBoard(records, info.grid);
  layout.legend = buildLegend(records);
  for (const MapRecord& record : records) {
    if (record.inferred) ++layout.inferred;
  }
  for (const LegendEntry& entry : layout.legend.entries) layout.labels.push_back(entryLabel(entry));
  describe(layout, records, info);

  // The board, with its row labels on its left and its column labels above it.
  const Board& board = layout.board;
  layout.cell = cellSize(board);
  size_t rowLabelChars = 0;
  size_t columnLabelChars = 0;
  if (layout.cell > 0) {
    layout.rowEvery = labelStride(layout.cell, 18);
    for (int row = 0; row < board.rows; row += layout.rowEvery) {
      rowLabelChars = std::max(rowLabelChars, characters(board.rowLabels[row]));
    }
    for (const std::string& label : board.columnLabels) {
      columnLabelChars = std::max(columnLabelChars, characters(label));
    }
    layout.columnEvery = labelStride(layout.cell, textWidth(columnLabelChars, kLabelSize) + 8);
  }
  layout.boardLeft = kMargin + (rowLabelChars > 0 ? textWidth(rowLabelChars, kLabelSize) + 6 : 0);
  const int textBottom = kMargin + (layout.status.empty() ? 36 : 54);
  layout.boardTop = textBottom + 4 + (columnLabelChars > 0 ? 14 : 0);
  const int boardRight = layout.boardLeft + board.columns * layout.cell;
  // A column label every few columns starts at its column and may pass the board's edge.
  int labelsRight = boardRight;
  if (layout.columnEvery > 1) {
    for (int column = 0; column < board.columns; column += layout.columnEvery) {
      labelsRight =
          std::max(labelsRight, layout.boardLeft + column * layout.cell +
                                    textWidth(characters(board.columnLabels[column]), kLabelSize));
    }
  }

  // The legend: its labels wrap at blanks, so its longest word sets its least width.
  size_t widest = 1;
  size_t word = 0;
  for (size_t i = 0; i < layout.legend.entries.size(); ++i) {
    widest = std::max(widest, std::to_string(layout.legend.entries[i].subnets).size());
    word = std::max(word, longestWord(legendLine(layout.legend.entries[i], layout.labels[i])));
  }
  if (layout.inferred > 0) word = std::max(word, longestWord(hatchNote(layout.inferred)));
  layout.countRight = kMargin + kSwatch + 8 + textWidth(widest, kTextSize);
  layout.labelLeft = layout.countRight + 12;

  layout.width =
      std::max({kMinWidth, std::max(boardRight, labelsRight) + kMargin,
                textWidth(characters(layout.title), kTitleSize) + 2 * kMargin,
                textWidth(characters(layout.caption), kCaptionSize) + 2 * kMargin,
                textWidth(characters(layout.status), kTextSize) + 2 * kMargin,
                textWidth(characters(legendHeading(layout.legend)), kTextSize) + 2 * kMargin,
                layout.labelLeft + textWidth(word, kTextSize) + kMargin});
  layout.wrapLimit =
      static_cast<size_t>((layout.width - layout.labelLeft - kMargin) / (kCharAdvance * kTextSize));
  return layout;
}

std::string tooltip(const MapRecord& record) {
  // Appended piece by piece: g++ 12 warns (-Wrestrict) on a literal joined to a new string.
  std::string text = record.subnet;
  text += record.scope ? "\nscope " : "\nno scope";
  if (record.scope) text += std::to_string(*record.scope);
  text += "\n";
  text += record.rcode.value_or("no reply");
  text += "\n";
  text += record.answers.empty() ? "no addresses" : joined(record.answers, " ");
  if (record.ms) {
    text += "\n";
    text += std::to_string(*record.ms);
    text += " ms";
  }
  if (record.inferred) {
    text += "\ninferred from ";
    text += *record.inferred;
  }
  if (record.error) {
    text += "\nerror: ";
    text += *record.error;
  }
  return text;
}

// The words of a label in lines of at most `limit` characters; a longer word has a line alone.
std::vector<std::string> wrapped(std::string_view label, size_t limit) {
  std::vector<std::string> lines(1);
  size_t start = 0;
  while (start <= label.size()) {
    size_t end = label.find(' ', start);
    if (end == std::string_view::npos) end = label.size();
    const std::string_view word = label.substr(start, end - start);
    std::string& line = lines.back();
    if (!line.empty() && characters(line) + 1 + characters(word) > limit) {
      lines.emplace_back(word);
    } else {
      if (!line.empty()) line += ' ';
      line += word;
    }
    start = end + 1;
  }
  return lines;
}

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

// The drawing of a fill's mark in a 6 px tile.
void appendMark(std::string& out, const Fill& fill) {
  switch (fill.mark) {
    case Mark::kNone:
      return;
    case Mark::kDots:
      out += "<circle cx=\"3\" cy=\"3\" r=\"1.3\" fill=\"" + fill.markColour + "\"/>";
      return;
    case Mark::kChecks:
      out += "<rect width=\"3\" height=\"3\" fill=\"" + fill.markColour +
             "\"/><rect x=\"3\" y=\"3\" width=\"3\" height=\"3\" fill=\"" + fill.markColour +
             "\"/>";
      return;
  }
}

// A 6 px tile of the fill, its mark over its colour; hatched adds stripes and turns the tile.
void appendPattern(std::string& out, const std::string& id, const Fill& fill, bool hatched) {
  out += "<pattern id=\"" + id + "\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\"";
  if (hatched) out += " patternTransform=\"rotate(45)\"";
  out += "><rect width=\"6\" height=\"6\" fill=\"" + fill.colour + "\"/>";
  appendMark(out, fill);
  if (hatched) {
    out += "<rect width=\"2\" height=\"6\" fill=\"";
    out += stripeFor(fill.colour);
    out += "\" fill-opacity=\"0.55\"/>";
  }
  out += "</pattern>\n";
}

void appendStyleAndPatterns(std::string& out, const Layout& layout) {
  out += "<defs>\n<style>";
  const auto& entries = layout.legend.entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string id = std::to_string(i);
    out += ".c" + id + "{fill:";
    out += entries[i].fill.mark == Mark::kNone ? entries[i].fill.colour : "url(#g" + id + ")";
    out += "}";
    if (entries[i].inferred > 0) out += ".h" + id + "{fill:url(#p" + id + ")}";
  }
  out += "</style>\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string id = std::to_string(i);
    if (entries[i].fill.mark != Mark::kNone) appendPattern(out, "g" + id, entries[i].fill, false);
    if (entries[i].inferred > 0) appendPattern(out, "p" + id, entries[i].fill, true);
  }
  if (layout.inferred > 0) {
    appendPattern(out, "pn", Fill{std::string(kHatchNoteBackground), Mark::kNone, ""}, true);
  }
  out += "</defs>\n";
}

void appendBoard(std::string& out, const Layout& layout, const std::vector<MapRecord>& records,
                 bool withTooltips) {
  const Board& board = layout.board;
  const int cell = layout.cell;
  // Cells large enough to spare a pixel are drawn apart, so that neighbours of one colour still
  // read as separate subnets.
  const int side = cell >= 8 ? cell - 1 : cell;
  const int boardWidth = board.columns * cell;
  const int boardHeight = board.rows * cell;
  if (boardWidth > 0) {
    out += "<rect";
    appendAttribute(out, "x", layout.boardLeft - 1);
    appendAttribute(out, "y", layout.boardTop - 1);
    appendAttribute(out, "width", boardWidth + 2);
    appendAttribute(out, "height", boardHeight + 2);
    out += " fill=\"#ffffff\" stroke=\"#888888\"/>\n";
  }

  if (layout.rowEvery > 0 || layout.columnEvery > 0) {
    out += "<g font-size=\"" + std::to_string(kLabelSize) + "\" fill=\"#555555\">\n";
    // Labels of single columns stand over their middles, sparser ones start at their column.
    const bool centred = layout.columnEvery == 1;
    for (int i = 0; layout.columnEvery > 0 && i < board.columns; i += layout.columnEvery) {
      const int x = layout.boardLeft + i * cell + (centred ? cell / 2 : 0);
      appendText(out, x, layout.boardTop - 4, centred ? "text-anchor=\"middle\"" : "",
                 board.columnLabels[i]);
    }
    for (int i = 0; layout.rowEvery > 0 && i < board.rows; i += layout.rowEvery) {
      const int y = layout.boardTop + i * cell + (layout.rowEvery == 1 ? cell / 2 + 3 : 6);
      appendText(out, layout.boardLeft - 4, y, "text-anchor=\"end\"", board.rowLabels[i]);
    }
    out += "</g>\n";
  }

  out += "<g id=\"cells\" shape-rendering=\"crispEdges\">\n";
  for (size_t i = 0; i < records.size(); ++i) {
    const CellPlace& place = board.places[i];
    out += "<rect";
    appendAttribute(out, "x", layout.boardLeft + place.column * cell);
    appendAttribute(out, "y", layout.boardTop + place.row * cell);
    appendAttribute(out, "width", side);
    appendAttribute(out, "height", side);
    out += records[i].inferred ? " class=\"h" : " class=\"c";
    appendInt(out, static_cast<long long>(layout.legend.entryOfRecord[i]));
    if (!withTooltips) {
      out += "\"/>\n";
      continue;
    }
    out += "\"><title>";
    appendMarkupText(out, tooltip(records[i]));
    out += "</title></rect>\n";
  }
  out += "</g>\n";
}

// The legend drawn below the board from y on; gives the y below it.
int appendLegend(std::string& out, const Layout& layout, int y) {
  const auto& entries = layout.legend.entries;
  y += 20;
  appendText(out, kMargin, y, "font-weight=\"bold\"", legendHeading(layout.legend));
  y += 10;
  out += "<g id=\"legend\" font-size=\"" + std::to_string(kTextSize) + "\">\n";
  auto appendLines = [&](const std::string& label) {
    const std::vector<std::string> lines = wrapped(label, layout.wrapLimit);
    for (size_t line = 0; line < lines.size(); ++line) {
      appendText(out, layout.labelLeft, y + 11 + static_cast<int>(line) * kLegendLine, "",
                 lines[line]);
    }
    y += std::max(kSwatch + 4, static_cast<int>(lines.size()) * kLegendLine + 3);
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    out += "<rect";
    appendAttribute(out, "x", kMargin);
    appendAttribute(out, "y", y);
    appendAttribute(out, "width", kSwatch);
    appendAttribute(out, "height", kSwatch);
    out += " class=\"c" + std::to_string(i) + "\" stroke=\"#888888\"/>\n";
    appendText(out, layout.countRight, y + 11, "text-anchor=\"end\"",
               std::to_string(entries[i].subnets));
    appendLines(legendLine(entries[i], layout.labels[i]));
  }
  if (layout.inferred > 0) {
    out += "<rect";
    appendAttribute(out, "x", kMargin);
    appendAttribute(out, "y", y);
    appendAttribute(out, "width", kSwatch);
    appendAttribute(out, "height", kSwatch);
    out += " fill=\"url(#pn)\" stroke=\"#888888\"/>\n";
    appendLines(hatchNote(layout.inferred));
  }
  out += "</g>\n";
  return y;
}

// The SVG element; the HTML page gives each cell a tooltip and puts the legend in a table.
std::string svgElement(const Layout& layout, const std::vector<MapRecord>& records, bool forHtml) {
  std::string body;
  body.reserve(records.size() * (forHtml ? 160 : 56) + 4096);
  appendText(body, kMargin, kMargin + 16,
             "font-size=\"" + std::to_string(kTitleSize) + "\" font-weight=\"bold\"", layout.title);
  appendText(body, kMargin, kMargin + 36,
             "font-size=\"" + std::to_string(kCaptionSize) + "\" fill=\"#555555\"", layout.caption);
  if (!layout.status.empty()) {
    appendText(body, kMargin, kMargin + 54, "font-weight=\"bold\" fill=\"#b00020\"", layout.status);
  }
  appendBoard(body, layout, records, forHtml);
  int bottom = layout.boardTop + layout.board.rows * layout.cell;
  if (!forHtml) bottom = appendLegend(body, layout, bottom);
  const int height = bottom + kMargin;

  std::string out;
  out.reserve(body.size() + 4096);
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\"";
  appendAttribute(out, "width", layout.width);
  appendAttribute(out, "height", height);
  out += " viewBox=\"0 0 " + std::to_string(layout.width) + " " + std::to_string(height) +
         "\" font-family=\"monospace\" font-size=\"" + std::to_string(kTextSize) + "\">\n";
  appendStyleAndPatterns(out, layout);
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  out += body;
  out += "</svg>\n";
  return out;
}

// The mark of a fill over a table swatch's colour, in CSS.
void appendSwatchMark(std::string& out, const Fill& fill) {
  switch (fill.mark) {
    case Mark::kNone:
      return;
    case Mark::kDots:
      out += ";background-image:radial-gradient(circle," + fill.markColour +
             " 1.3px,transparent 1.6px);background-size:6px 6px";
      return;
    case Mark::kChecks:
      out += ";background-image:conic-gradient(" + fill.markColour + " 25%,transparent 0 50%," +
             fill.markColour + " 0 75%,transparent 0);background-size:6px 6px";
      return;
  }
}

}  // namespace

std::string renderSvg(const std::vector<MapRecord>& records, const PictureInfo& info) {
  const Layout layout = layOut(records, info);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + svgElement(layout, records, false);
}

std::string renderHtml(const std::vector<MapRecord>& records, const PictureInfo& info) {
  const Layout layout = layOut(records, info);
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  appendMarkupText(out, layout.title);
  if (info.interrupted) out += " (interrupted)";
  out +=
      "</title>\n<style>\n"
      "body{font-family:monospace;margin:16px;color:#222222;background:#ffffff}\n"
      "#cells rect:hover{stroke:#000000;stroke-width:1}\n"
      "table{border-collapse:collapse;margin-top:12px}\n"
      "th,td{padding:2px 10px;text-align:left;vertical-align:top}\n"
      "td.subnets,td.inferred{text-align:right}\n"
      ".swatch{display:inline-block;width:14px;height:14px;border:1px solid #888888}\n"
      "</style>\n</head>\n<body>\n";
  out += svgElement(layout, records, true);

  const bool withInferred = layout.inferred > 0;
  out += "<table id=\"legend\">\n<thead><tr><th>colour</th><th>addresses</th><th>subnets</th>";
  if (withInferred) out += "<th>inferred</th>";
  out += "</tr></thead>\n<tbody>\n";
  const auto& entries = layout.legend.entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    out += "<tr><td><span class=\"swatch\" style=\"background:" + entries[i].fill.colour;
    appendSwatchMark(out, entries[i].fill);
    out += "\"></span></td><td class=\"addresses\">";
    appendMarkupText(out, layout.labels[i]);
    out += "</td><td class=\"subnets\">" + std::to_string(entries[i].subnets) + "</td>";
    if (withInferred) {
      out += "<td class=\"inferred\">" + std::to_string(entries[i].inferred) + "</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody>\n</table>\n";
  if (withInferred) {
    out += "<p>Hatched cells were not asked: the reply of a covering subnet holds for them.</p>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace tamsevo
