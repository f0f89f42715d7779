// Everything the picture's documents draw, laid out once: the title, a row of boards per domain
// (a board per resolver and, with several, the board comparing them), and each row's legend.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/map/grid/map_record.h"
#include "tamsevo/map/picture/picture.h"
#include "tamsevo/map/picture/picture_board.h"
#include "tamsevo/map/picture/picture_legend.h"
#include "tamsevo/map/picture/picture_model.h"

namespace tamsevo {

inline constexpr int kMargin = 16;
inline constexpr int kTitleSize = 14;
inline constexpr int kHeadingSize = 13;
inline constexpr int kTextSize = 12;
inline constexpr int kCaptionSize = 11;
inline constexpr int kLabelSize = 9;
inline constexpr int kSwatch = 14;
inline constexpr int kLegendLine = 15;
// The height of a row's heading (its domain) and of its boards' labels (their resolvers).
inline constexpr int kHeadingHeight = 28;
inline constexpr int kBoardLabelHeight = 26;

// The classes of the comparison board's cells.
enum class CompareClass { kSame, kTwo, kThree, kFour, kFiveOrMore, kNoReply };
inline constexpr size_t kCompareClasses = 6;

struct CompareStyle {
  std::string_view name;  // the CSS class; with "-echo" where the echoes differ
  std::string_view label;
  std::string_view colour;
};

const CompareStyle& compareStyle(CompareClass kind);
CompareClass compareClassOf(const CellComparison& comparison);

// One board of a row: a resolver's, or the one comparing them.
struct BoardSlot {
  int left = 0;                    // x of the board's first column
  std::string label;               // drawn over the board; empty in a picture of one resolver
  std::optional<size_t> resolver;  // none for the comparison board
};

// The texts of a legend line that may wrap: what is drawn left of it and the line itself.
struct LegendLine {
  enum class Swatch { kEntry, kHatch, kMosaic, kCheck, kCross, kCompare, kEchoes, kNone };
  Swatch swatch = Swatch::kNone;
  size_t index = 0;   // the entry (global) or CompareClass the swatch shows
  std::string count;  // right-aligned before the text; may be empty
  std::string text;
};

// A domain's row of boards and its legend.
struct Section {
  const DomainRecords* records = nullptr;
  std::string heading;  // the domain, in a picture of several
  Board board;          // where each of records->subnets lies
  int cell = 0;         // pixels from one cell to the next
  int side = 0;         // pixels of a cell's drawn square
  int depth = 0;        // the bits past a cell's prefix that its mosaic is drawn to
  int rowEvery = 0;     // a row label every so many rows; 0: none
  int columnEvery = 0;  // a column label every so many columns; 0: none
  int rowLabelsWidth = 0;
  int columnLabelsHeight = 0;
  std::vector<BoardSlot> slots;
  int right = 0;  // the rightmost pixel the row draws

  Legend legend;
  size_t firstEntry = 0;            // the global index of its first entry: the cells' CSS classes
  std::vector<std::string> labels;  // per entry: its addresses, or what it stands for
  size_t inferred = 0;
  std::vector<CellComparison> comparisons;  // per cell, in a picture of several resolvers
  std::vector<PairSummary> pairs;
  std::string legendHeading;
  std::vector<LegendLine> legendLines;
  std::string compareHeading;  // empty in a picture of one resolver
  std::vector<LegendLine> compareLines;
};

// Its sections and entries point into its own members, so it is moved, never copied.
struct Layout {
  Layout() = default;
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  Layout(Layout&&) = default;
  Layout& operator=(Layout&&) = default;

  PictureRecords grouped;
  std::vector<Section> sections;
  std::vector<size_t> entryOf;              // for each record, its legend entry's global index
  std::vector<const LegendEntry*> entries;  // by global index
  bool severalResolvers = false;
  bool anyInferred = false;
  std::string title;
  std::string caption;
  std::string status;  // what stopped the run early; empty when nothing did
  int textBottom = 0;
  int width = 0;
  // The legend's columns: the counts end at countRight, the texts start at labelLeft and are
  // wrapped to wrapLimit characters.
  int countRight = 0;
  int labelLeft = 0;
  size_t wrapLimit = 0;
};

Layout layOut(const std::vector<MapRecord>& records, const PictureInfo& info);

// Characters (not octets) of UTF-8 text.
size_t characters(std::string_view text);
// The width of text in the monospace font, estimated: an SVG cannot measure its own text.
int textWidth(size_t chars, int fontSize);
// The words of a text in lines of at most `limit` characters; a longer word has a line alone.
std::vector<std::string> wrapped(std::string_view text, size_t limit);
std::string joined(const std::vector<std::string>& parts, std::string_view separator);
// "[2] udp://192.0.2.53:53": a resolver as its board and the summaries name it.
std::string resolverName(const Layout& layout, size_t resolver);
std::string resolverTag(size_t resolver);

}  // namespace tamsevo
