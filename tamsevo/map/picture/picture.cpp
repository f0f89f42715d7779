#include "tamsevo/map/picture/picture.h"

#include <algorithm>
#include <cstdint>
#include <set>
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
// The advance of a monospace character per pixel of font size: the document is sized around its
// text from this estimate, since an SVG cannot measure text itself.
constexpr double kCharAdvance = 0.6;

// The hatching of cells inferred from a covering reply, and of the legend's note about them.
constexpr std::string_view kHatchNoteBackground = "#ffffff";
constexpr std::string_view kHatchNoteStripe = "#808080";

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

// Which rows and columns carry a label, and the octet each stands for.
struct AxisLabels {
  int every = 0;  // 0: no labels
  int valueStep = 0;
};

AxisLabels axisLabels(BoardShape shape) {
  switch (shape) {
    case BoardShape::kDefaultGrid:
      return {1, 10};
    case BoardShape::kOctets:
      return {32, 1};
    case BoardShape::kFilled:
      return {};
  }
  return {};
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
  size_t inferred = 0;
  int cell = 0;
  int boardLeft = 0;
  int boardTop = 0;
  int width = 0;
};

std::string entryLabel(const LegendEntry& entry, const std::set<std::string>& rcodes) {
  switch (entry.kind) {
    case AnswerKind::kAddresses:
      return joined(entry.answers, " ");
    case AnswerKind::kNoAddresses:
      return "no addresses (" +
             joined(std::vector<std::string>(rcodes.begin(), rcodes.end()), ", ") + ")";
    case AnswerKind::kNoReply:
      return "no reply";
  }
  return {};
}

Layout layOut(const std::vector<MapRecord>& records, const PictureInfo& info) {
  Layout layout;
  layout.board = layBoard(records, info.defaultGrid);
  layout.legend = buildLegend(records);
  std::vector<std::set<std::string>> rcodes(layout.legend.entries.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].rcode) rcodes[layout.legend.entryOfRecord[i]].insert(*records[i].rcode);
    if (records[i].inferred) ++layout.inferred;
  }
  for (size_t i = 0; i < layout.legend.entries.size(); ++i) {
    layout.labels.push_back(entryLabel(layout.legend.entries[i], rcodes[i]));
  }

  std::vector<std::string> titleParts;
  for (const std::string* part : {&info.domain, &info.type, &info.resolver, &info.date}) {
    if (!part->empty()) titleParts.push_back(*part);
  }
  layout.title = joined(titleParts, " \xC2\xB7 ");
  const std::string count =
      std::to_string(records.size()) + (records.size() == 1 ? " subnet" : " subnets");
  switch (layout.board.shape) {
    case BoardShape::kDefaultGrid:
    case BoardShape::kOctets:
      layout.caption = count + " a.b.0.0/16: row a, column b";
      break;
    case BoardShape::kFilled:
      layout.caption = count + " in grid order, row by row";
      break;
  }

  layout.cell = cellSize(layout.board);
  const bool labelled = axisLabels(layout.board.shape).every > 0;
  layout.boardLeft = kMargin + (labelled ? textWidth(3, kLabelSize) + 6 : 0);
  layout.boardTop = kMargin + 22 + 18 + (labelled ? 14 : 0);
  const int boardRight = layout.boardLeft + layout.board.columns * layout.cell;
  layout.width =
      std::max({boardRight + kMargin, textWidth(characters(layout.title), kTitleSize) + 2 * kMargin,
                kMinWidth});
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

void appendStyleAndPatterns(std::string& out, const Layout& layout) {
  out += "<defs>\n<style>";
  const auto& entries = layout.legend.entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    out += ".c" + std::to_string(i) + "{fill:" + entries[i].colour + "}";
    if (entries[i].inferred > 0) {
      out += ".h" + std::to_string(i) + "{fill:url(#p" + std::to_string(i) + ")}";
    }
  }
  out += "</style>\n";
  auto pattern = [&](const std::string& id, std::string_view background, std::string_view stripe) {
    out += "<pattern id=\"" + id +
           "\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
           "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"";
    out += background;
    out += "\"/><rect width=\"2\" height=\"6\" fill=\"";
    out += stripe;
    out += "\" fill-opacity=\"0.55\"/></pattern>\n";
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].inferred > 0) {
      pattern(std::string("p").append(std::to_string(i)), entries[i].colour,
              stripeFor(entries[i].colour));
    }
  }
  if (layout.inferred > 0) pattern("pn", kHatchNoteBackground, kHatchNoteStripe);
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

  const AxisLabels labels = axisLabels(board.shape);
  if (labels.every > 0) {
    out += "<g font-size=\"" + std::to_string(kLabelSize) + "\" fill=\"#555555\">\n";
    for (int i = 0; i < board.columns; i += labels.every) {
      const int x = layout.boardLeft + i * cell + (labels.every == 1 ? cell / 2 : 0);
      appendText(out, x, layout.boardTop - 4, labels.every == 1 ? "text-anchor=\"middle\"" : "",
                 std::to_string(i * labels.valueStep));
    }
    for (int i = 0; i < board.rows; i += labels.every) {
      const int y = layout.boardTop + i * cell + (labels.every == 1 ? cell / 2 + 3 : 6);
      appendText(out, layout.boardLeft - 4, y, "text-anchor=\"end\"",
                 std::to_string(i * labels.valueStep));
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
  size_t widest = 1;
  for (const LegendEntry& entry : entries) {
    widest = std::max(widest, std::to_string(entry.subnets).size());
  }
  const int countRight = kMargin + kSwatch + 8 + textWidth(widest, kTextSize);
  const int labelLeft = countRight + 12;
  const int room = layout.width - labelLeft - kMargin;
  const size_t limit = std::max<size_t>(20, static_cast<size_t>(room / (kCharAdvance * kTextSize)));

  y += 20;
  appendText(out, kMargin, y, "font-weight=\"bold\"",
             std::to_string(entries.size()) +
                 (entries.size() == 1 ? " answer set" : " answer sets") + ", most subnets first");
  y += 10;
  out += "<g id=\"legend\" font-size=\"" + std::to_string(kTextSize) + "\">\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string label = layout.labels[i];
    if (entries[i].inferred > 0) label += " (" + std::to_string(entries[i].inferred) + " inferred)";
    const std::vector<std::string> lines = wrapped(label, limit);
    out += "<rect";
    appendAttribute(out, "x", kMargin);
    appendAttribute(out, "y", y);
    appendAttribute(out, "width", kSwatch);
    appendAttribute(out, "height", kSwatch);
    out += " class=\"c" + std::to_string(i) + "\" stroke=\"#888888\"/>\n";
    appendText(out, countRight, y + 11, "text-anchor=\"end\"", std::to_string(entries[i].subnets));
    for (size_t line = 0; line < lines.size(); ++line) {
      appendText(out, labelLeft, y + 11 + static_cast<int>(line) * kLegendLine, "", lines[line]);
    }
    y += std::max(kSwatch + 4, static_cast<int>(lines.size()) * kLegendLine + 3);
  }
  if (layout.inferred > 0) {
    out += "<rect";
    appendAttribute(out, "x", kMargin);
    appendAttribute(out, "y", y);
    appendAttribute(out, "width", kSwatch);
    appendAttribute(out, "height", kSwatch);
    out += " fill=\"url(#pn)\" stroke=\"#888888\"/>\n";
    appendText(out, labelLeft, y + 11, "",
               "hatched: not asked, inferred from the reply of a covering subnet (" +
                   std::to_string(layout.inferred) + ")");
    y += kSwatch + 4;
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
    out += "<tr><td><span class=\"swatch\" style=\"background:" + entries[i].colour +
           "\"></span></td><td class=\"addresses\">";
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
