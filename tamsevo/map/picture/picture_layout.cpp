/*
 * Turns a run's records into a Layout of texts, pixel places and legend lines, without drawing
 * anything itself. layOut groups the records by domain and resolver, has sectionOf build one
 * section per domain (board, legend, comparisons, places), then writes the title, caption and
 * status and fits the width around it all. The steps share the Layout and depend on their order:
 * sections need the groups and severalResolvers, describe needs the sections, and fitWidth needs
 * the finished texts. Sections point into the grouped domains, and the list of entries points into
 * the sections, so neither may be regrown afterwards.
 */
#include "tamsevo/map/picture/picture_layout.h"

#include <algorithm>
#include <cstdint>

#include "tamsevo/map/picture/picture_mosaic.h"

namespace tamsevo {
namespace {

// The least width of the document in pixels, however little it holds.
constexpr int kMinWidth = 480;
// Pixels at least between two labels once some are left out.
constexpr int kSparseLabels = 32;
// Pixels between the right end of one board, its overhanging labels included, and the row labels
// of the next.
constexpr int kBoardGap = 32;
// The advance of a monospace character per pixel of font size: the document is sized around its
// text from this estimate, since an SVG cannot measure text itself.
constexpr double kCharAdvance = 0.6;

// Indexed by the value of CompareClass, so the rows must keep the order of that enum; the key, the
// legend text and the colour of a class stand together.
constexpr CompareStyle kCompareStyles[kCompareClasses] = {
    {"same", "the same answer set", "#c7e9c0"},
    {"diff2", "2 answer sets", "#fd8d3c"},
    {"diff3", "3 answer sets", "#e31a1c"},
    {"diff4", "4 answer sets", "#99000d"},
    {"diff5", "5 or more answer sets", "#49006a"},
    {"fail", "no reply from a resolver", kNoReplyColour},
};

// The side of a cell in pixels, its gap included: 26 columns of 24 make a default board 624 wide,
// 256 columns of 3 an octet board 768 wide.
int cellSize(const Board& board) {
  switch (board.shape) {
    case BoardShape::kDefaultGrid:
      return 24;
    case BoardShape::kOctets:
      return 3;
    case BoardShape::kFilled:
    case BoardShape::kHilbert:
      // Aims at a board about 640 pixels wide: 16 columns would give 40, cut to 32; 256 give 2;
      // 1024 give 0, raised to 1, so the board grows wider instead. A board without columns gets
      // 0, which also avoids the division and tells placeBoards to skip the labels.
      return board.columns == 0 ? 0 : std::clamp(640 / board.columns, 1, 32);
  }
  return 0;
}

// Every how many rows (or columns) a label is drawn so that labels `spacing` pixels apart do
// not touch: every one when they fit, else a power of two at least kSparseLabels apart, which
// reads better than a crowded row of numbers.
int labelStride(int cell, int spacing) {
  if (cell >= spacing) return 1;
  // For cells of 3 pixels and a spacing of 18 the stride doubles through 2, 4 and 8 (24 pixels,
  // still under 32) to 16 (48 pixels). The bound on the stride ends the loop even for a cell of 0,
  // whose product never grows.
  int every = 2;
  while (every * cell < std::max(spacing, kSparseLabels) && every < (1 << 20)) every *= 2;
  return every;
}

std::string subnetCount(size_t count) {
  return std::to_string(count) + (count == 1 ? " subnet" : " subnets");
}

std::string counted(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The text of an entry without its count of inferred cells, which entryLine adds for the drawn
// legend.
std::string entryLabel(const LegendEntry& entry) {
  switch (entry.kind) {
    case AnswerKind::kAddresses:
      return joined(entry.answers, " ");
    case AnswerKind::kOtherSets:
      // This entry stands for many answer sets at once, so it gives the number of sets as well as
      // that of their subnets.
      return "and " + std::to_string(entry.sets) + " more sets (" + subnetCount(entry.subnets) +
             ")";
    case AnswerKind::kNoAddresses:
      // A reply without addresses is told apart by its code: NOERROR means that the name exists
      // but has no such records, while another code, such as NXDOMAIN, is shown as it came.
      return entry.rcode == "NOERROR" ? "no addresses (NOERROR: NODATA)"
                                      : "no addresses (" + entry.rcode + ")";
    case AnswerKind::kNoReply:
      return "no reply";
  }
  return {};
}

// An entry's line in the drawn legend: its label, and how many of its cells are hatched.
std::string entryLine(const LegendEntry& entry, const std::string& label) {
  if (entry.inferred == 0) return label;
  return label + " (" + std::to_string(entry.inferred) + " inferred)";
}

// The longest word of a text, in characters.
size_t longestWord(std::string_view text) {
  size_t longest = 0;
  size_t start = 0;
  // The bound includes the text's end, so an empty text is read as one empty word. The last word
  // sets end to the size and start one past it, which ends the loop: "ab cde" starts at 0 and 3,
  // then stops at 7.
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    longest = std::max(longest, characters(text.substr(start, end - start)));
    start = end + 1;
  }
  return longest;
}

// The name of the domains or resolvers in the title: the one, or how many.
std::string titlePart(size_t count, const std::string& alone, const std::vector<std::string>& list,
                      const char* many) {
  // The number wins once there are several. For a single one the name in the info comes first, and
  // the list's only name stands in when that is empty.
  if (count > 1) return std::to_string(count) + " " + many;
  if (alone.empty() && list.size() == 1) return list.front();
  return alone;
}

// The title, the caption (what a board shows) and the status line (what cut the run short).
void describe(Layout& layout, const PictureInfo& info) {
  const size_t domains = layout.grouped.domains.size();
  const size_t resolvers = layout.grouped.resolvers.size();
  std::vector<std::string> titleParts;
  // The parts are copied out of the braced list, whose elements are const, so that each can be
  // moved on. Empty ones are dropped, or the title would show separators with nothing between
  // them.
  for (std::string part :
       {titlePart(domains, info.domain, info.domains, "domains"), info.type,
        titlePart(resolvers, info.resolver, info.resolvers, "resolvers"), info.date}) {
    if (!part.empty()) titleParts.push_back(std::move(part));
  }
  // The separator is a middle dot in UTF-8, two bytes that characters() counts as one.
  layout.title = joined(titleParts, " \xC2\xB7 ");

  // Counts cells with a record of their own over all domains and resolvers; records refined inside
  // a cell add nothing. The widest domain gives the size of a board when no grid is known.
  size_t gathered = 0;
  size_t widest = 0;
  for (const DomainRecords& domain : layout.grouped.domains) {
    widest = std::max(widest, domain.subnets.size());
    for (const ResolverRecords& resolver : domain.resolvers) {
      gathered += static_cast<size_t>(
          std::count_if(resolver.cells.begin(), resolver.cells.end(),
                        [](const CellRecords& cell) { return cell.record.has_value(); }));
    }
  }
  const bool alone = domains == 1 && resolvers == 1;
  const size_t gridSize = info.grid != nullptr ? info.grid->size() : 0;
  // Without a grid there is no total to hold the gathered records against, so "n of m" is written
  // only when its size is known.
  const bool partial = info.interrupted && gridSize > 0;
  std::string count;
  if (alone) {
    count =
        partial ? std::to_string(gathered) + " of " + subnetCount(gridSize) : subnetCount(gathered);
  } else {
    // With several boards the caption tells the size of one, not the sum: 2 domains and 3
    // resolvers over a grid of 256 still read "256 subnets".
    count = subnetCount(gridSize > 0 ? gridSize : widest);
  }
  // The first section's shape speaks for the whole picture. There must be at least one section,
  // which layOut ensures by adding a domain when the records have none.
  switch (layout.sections.front().board.shape) {
    case BoardShape::kDefaultGrid:
    case BoardShape::kOctets:
      layout.caption = count + " a.b.0.0/16: row a, column b";
      break;
    case BoardShape::kFilled:
      layout.caption = count + " in grid order, row by row; column +n: the n-th subnet after the " +
                       "row's first";
      break;
    case BoardShape::kHilbert:
      layout.caption = count +
                       " along a Hilbert curve from the top left: neighbouring subnets are "
                       "neighbouring cells, and each square of 4^k cells on it is one prefix";
      break;
  }
  // The status stays empty for a complete run, and layOut then reserves no line for it.
  if (!info.interrupted) return;
  if (alone) {
    layout.status = partial ? "Interrupted: " + std::to_string(gathered) + " of " +
                                  subnetCount(gridSize) + " gathered, the other cells are empty"
                            : "Interrupted: " + subnetCount(gathered) + " gathered";
    return;
  }
  const std::string asked = counted(domains, "domain", "domains") + " from " +
                            counted(resolvers, "resolver", "resolvers");
  // The total here is of lookups, one per subnet, domain and resolver: a grid of 256 with 2
  // domains and 3 resolvers makes 1536.
  layout.status =
      gridSize > 0
          ? "Interrupted: " + std::to_string(gathered) + " of " +
                std::to_string(gridSize * domains * resolvers) + " subnet lookups gathered (" +
                asked + "), the other cells are empty"
          : "Interrupted: " + std::to_string(gathered) + " subnet lookups gathered (" + asked + ")";
}

// The board's cells and labels, and where each board of the row starts.
void placeBoards(Section& section, const Layout& layout) {
  const Board& board = section.board;
  section.cell = cellSize(board);
  // Cells of 8 pixels or more give up one as a gap to the next cell, so 24 leaves 23 to draw;
  // smaller ones fill their place entirely. The mosaic's depth follows from what is left, so it
  // comes after.
  section.side = section.cell >= 8 ? section.cell - 1 : section.cell;
  section.depth = mosaicDepth(section.side);
  size_t rowLabelChars = 0;
  size_t columnLabelChars = 0;
  if (section.cell > 0) {
    section.rowEvery = labelStride(section.cell, 18);
    // Measures just the rows whose labels are drawn, so a long label that is skipped does not
    // widen the margin.
    for (int row = 0; row < board.rows; row += section.rowEvery) {
      rowLabelChars = std::max(rowLabelChars, characters(board.rowLabels[row]));
    }
    // All column labels are measured, unlike the rows', because the stride is only found from the
    // widest of them.
    for (const std::string& label : board.columnLabels) {
      columnLabelChars = std::max(columnLabelChars, characters(label));
    }
    section.columnEvery = labelStride(section.cell, textWidth(columnLabelChars, kLabelSize) + 8);
    // A board without labels (the Hilbert board's) draws none.
    if (rowLabelChars == 0) section.rowEvery = 0;
    // A stride of 0 means no labels. It is set after the loop over the rows, which would never
    // advance with it; the loop over the columns below runs only for strides above 1.
    if (columnLabelChars == 0) section.columnEvery = 0;
  }
  section.rowLabelsWidth = rowLabelChars > 0 ? textWidth(rowLabelChars, kLabelSize) + 6 : 0;
  section.columnLabelsHeight = columnLabelChars > 0 ? 14 : 0;

  const size_t resolvers = layout.grouped.resolvers.size();
  int x = kMargin;
  // One slot per resolver in their order, then one more for the comparison if there are several.
  // That last slot is known by its resolver being left unset.
  for (size_t slot = 0; slot < resolvers + (layout.severalResolvers ? 1 : 0); ++slot) {
    BoardSlot placed;
    placed.left = x + section.rowLabelsWidth;
    if (slot < resolvers) placed.resolver = slot;
    if (layout.severalResolvers) {
      placed.label = slot < resolvers ? resolverName(layout, slot) : "comparison of the resolvers";
    }
    // The slot's right end is the furthest of the board, its column labels and its own label, so
    // that the next slot cannot run into any of them.
    int right = placed.left + board.columns * section.cell;
    // A column label every few columns starts at its column and may pass the board's edge.
    if (section.columnEvery > 1) {
      for (int column = 0; column < board.columns; column += section.columnEvery) {
        right = std::max(right, placed.left + column * section.cell +
                                    textWidth(characters(board.columnLabels[column]), kLabelSize));
      }
    }
    right = std::max(right, placed.left + textWidth(characters(placed.label), kTextSize));
    section.right = std::max(section.right, right);
    section.slots.push_back(std::move(placed));
    x = right + kBoardGap;
  }
}

std::string hatchNote(size_t inferred) {
  return "hatched: not asked, inferred from the reply of a covering subnet (" +
         std::to_string(inferred) + ")";
}

// The index is an entry's number over all sections for kEntry and the class for kCompare; lines
// with other swatches pass 0. The count is empty where a line has no number of its own to show.
void addLine(std::vector<LegendLine>& lines, LegendLine::Swatch swatch, size_t index,
             std::string count, std::string text) {
  lines.push_back({swatch, index, std::move(count), std::move(text)});
}

// The legend's lines for the answer sets, the hatched and refined cells and the tested claims.
void describeLegend(Section& section) {
  // Needs the section's depth from placeBoards for the wording of the mosaic line.
  const DomainRecords& domain = *section.records;
  section.legendHeading = std::to_string(section.legend.answerSets) +
                          (section.legend.answerSets == 1 ? " answer set" : " answer sets") +
                          ", most subnets first";
  if (domain.resolvers.size() > 1) section.legendHeading += " (counted over every resolver)";
  for (size_t i = 0; i < section.legend.entries.size(); ++i) {
    const LegendEntry& entry = section.legend.entries[i];
    section.labels.push_back(entryLabel(entry));
    // The line's index is shifted by firstEntry to number the entry over all domains, while labels
    // stays numbered within this section.
    addLine(section.legendLines, LegendLine::Swatch::kEntry, section.firstEntry + i,
            std::to_string(entry.subnets), entryLine(entry, section.labels.back()));
  }
  if (section.inferred > 0) {
    addLine(section.legendLines, LegendLine::Swatch::kHatch, 0, "", hatchNote(section.inferred));
  }
  if (domain.refinedCells > 0) {
    size_t refined = 0;
    for (const ResolverRecords& resolver : domain.resolvers) {
      for (const CellRecords& cell : resolver.cells) {
        if (cell.record) refined += cell.refined.size();
      }
    }
    // Each level halves the cell once more, so a depth of 4 gives 16 parts; a depth of 0 gives 1,
    // a cell too small to be divided, and the other wording below.
    const int pieces = 1 << section.depth;
    std::string text = "mosaic: " + counted(domain.refinedCells, "cell", "cells") +
                       " refined into " + counted(refined, "finer subnet", "finer subnets") +
                       ", each on the part of its cell its address picks (halves left | right, " +
                       "then top / bottom, bit by bit)";
    text += pieces > 1 ? "; subnets finer than 1/" + std::to_string(pieces) +
                             " of a cell are drawn by parts that size, each in the answer most " +
                             "of its addresses got"
                       : "; the cells are too small for parts: each is drawn in the answer most " +
                             std::string("of its addresses got");
    addLine(section.legendLines, LegendLine::Swatch::kMosaic, 0, "", std::move(text));
  }
  // The claims are summed over the domain's resolvers, as the section has one legend for all its
  // boards.
  size_t checks = 0;
  size_t disagreeing = 0;
  size_t tested = 0;
  size_t broken = 0;
  for (const ResolverRecords& resolver : domain.resolvers) {
    checks += resolver.claims.checks;
    disagreeing += resolver.claims.disagreeing;
    tested += resolver.claims.tested.size();
    broken += resolver.claims.broken.size();
  }
  // No lookup tested a claim, so both lines are left out; whatever is added below this return
  // appears only when there were checks.
  if (checks == 0) return;
  addLine(section.legendLines, LegendLine::Swatch::kCheck, 0, std::to_string(checks),
          "lookups testing a scope claim, ringed; filled: " + std::to_string(disagreeing) +
              " got another answer");
  addLine(section.legendLines, LegendLine::Swatch::kCross, 0, std::to_string(broken),
          "of " + counted(tested, "scope claim", "scope claims") +
              " tested, broken (crossed): a lookup in the claimed scope got another answer");
}

// The comparison board's legend: its classes, and each pair of resolvers.
void describeComparison(Section& section, const Layout& layout) {
  std::array<size_t, kCompareClasses> counts{};
  size_t echoes = 0;
  size_t incomplete = 0;
  for (const CellComparison& comparison : section.comparisons) {
    // A cell lacking some resolver's record counts in no class and not among the echoes, so the
    // class counts and the incomplete cells together make up all the cells.
    if (!comparison.complete) {
      ++incomplete;
      continue;
    }
    ++counts[static_cast<size_t>(compareClassOf(comparison))];
    if (comparison.echoesDiffer) ++echoes;
  }
  section.compareHeading = "comparison of the " + std::to_string(layout.grouped.resolvers.size()) +
                           " resolvers' replies, subnet by subnet";
  for (size_t kind = 0; kind < kCompareClasses; ++kind) {
    // Classes without cells are left out, except the first, so that the legend says "0" outright
    // when no subnet got the same answer everywhere.
    if (counts[kind] == 0 && kind != 0) continue;
    addLine(section.compareLines, LegendLine::Swatch::kCompare, kind, std::to_string(counts[kind]),
            std::string(kCompareStyles[kind].label));
  }
  addLine(section.compareLines, LegendLine::Swatch::kEchoes, 0, std::to_string(echoes),
          "dotted: the client-subnet echoes (how the option came back, its scope) differ");
  if (incomplete > 0) {
    addLine(section.compareLines, LegendLine::Swatch::kNone, 0, std::to_string(incomplete),
            "not gathered from every resolver: left empty");
  }
  for (const PairSummary& pair : section.pairs) {
    std::string text = resolverTag(pair.first) + " and " + resolverTag(pair.second) + ": " +
                       subnetCount(pair.compared) + " compared, " + std::to_string(pair.agreeing) +
                       " agree, " + std::to_string(pair.differing) + " differ";
    if (pair.withoutReply > 0)
      text += ", " + std::to_string(pair.withoutReply) + " without a reply";
    addLine(section.compareLines, LegendLine::Swatch::kNone, 0, "", std::move(text));
  }
}

// Builds the section of one domain and fills entryOf for that domain's records. firstEntry is the
// number of legend entries in the sections before it.
Section sectionOf(const std::vector<MapRecord>& records, const PictureInfo& info, Layout& layout,
                  size_t index, size_t firstEntry) {
  const DomainRecords& domain = layout.grouped.domains[index];
  Section section;
  // Points into layout.grouped, which must therefore be complete before the first section is made.
  section.records = &domain;
  section.firstEntry = firstEntry;
  if (layout.grouped.domains.size() > 1) section.heading = domain.domain;
  // One place per subnet, in the domain's order, so the same cell number picks the place, the
  // resolver's records and the comparison.
  section.board = layBoard(domain.subnets, info.grid, info.order);
  section.legend = buildLegend(records, domain.records);
  for (size_t i = 0; i < domain.records.size(); ++i) {
    // The legend numbers its entries from 0 within the domain; with 5 entries in earlier sections,
    // entry 2 here becomes 7 in the whole picture.
    layout.entryOf[domain.records[i]] = section.firstEntry + section.legend.entryOfRecord[i];
    if (records[domain.records[i]].inferred) ++section.inferred;
  }
  if (layout.severalResolvers) {
    for (size_t cell = 0; cell < domain.subnets.size(); ++cell) {
      section.comparisons.push_back(compareCell(records, domain, cell));
    }
    section.pairs = pairSummaries(records, domain);
  }
  // The boards come first because describeLegend reads the mosaic's depth, and the comparison's
  // legend needs the comparisons and pairs gathered above.
  placeBoards(section, layout);
  describeLegend(section);
  if (layout.severalResolvers) describeComparison(section, layout);
  return section;
}

// The page's width: everything drawn fits, and the legend's longest word.
void fitWidth(Layout& layout) {
  size_t widestCount = 1;
  size_t word = 0;
  // Titles, captions and headings must fit whole on one line. The legend's texts can wrap, so only
  // their longest word sets a least width.
  int width = std::max({kMinWidth, textWidth(characters(layout.title), kTitleSize) + 2 * kMargin,
                        textWidth(characters(layout.caption), kCaptionSize) + 2 * kMargin,
                        textWidth(characters(layout.status), kTextSize) + 2 * kMargin});
  for (const Section& section : layout.sections) {
    width = std::max({width, section.right + kMargin,
                      textWidth(characters(section.heading), kHeadingSize) + 2 * kMargin,
                      textWidth(characters(section.legendHeading), kTextSize) + 2 * kMargin,
                      textWidth(characters(section.compareHeading), kTextSize) + 2 * kMargin});
    for (const auto* lines : {&section.legendLines, &section.compareLines}) {
      for (const LegendLine& line : *lines) {
        widestCount = std::max(widestCount, line.count.size());
        word = std::max(word, longestWord(line.text));
      }
    }
  }
  // The count column is as wide as the longest count of any section, so that counts and labels
  // line up down the whole page.
  layout.countRight = kMargin + kSwatch + 8 + textWidth(widestCount, kTextSize);
  layout.labelLeft = layout.countRight + 12;
  layout.width = std::max(width, layout.labelLeft + textWidth(word, kTextSize) + kMargin);
  // How many characters fit between the labels' left edge and the margin, rounded down: at a text
  // size of 10 a character takes 6 pixels, and 300 pixels would hold 50.
  layout.wrapLimit =
      static_cast<size_t>((layout.width - layout.labelLeft - kMargin) / (kCharAdvance * kTextSize));
}

}  // namespace

const CompareStyle& compareStyle(CompareClass kind) {
  return kCompareStyles[static_cast<size_t>(kind)];
}

// The agreement decides first, and the number of sets matters only for answers that differ. Such a
// cell must come with at least 2 sets, since the default takes whatever is not 2, 3 or 4.
CompareClass compareClassOf(const CellComparison& comparison) {
  switch (comparison.agreement) {
    case Agreement::kSame:
      return CompareClass::kSame;
    case Agreement::kNoReply:
      return CompareClass::kNoReply;
    case Agreement::kDiffer:
      break;
  }
  switch (comparison.sets) {
    case 2:
      return CompareClass::kTwo;
    case 3:
      return CompareClass::kThree;
    case 4:
      return CompareClass::kFour;
    default:
      return CompareClass::kFiveOrMore;
  }
}

// Counts the bytes of UTF-8 text that do not continue a character (those not of the form
// 10xxxxxx), so an accented letter of two bytes counts once.
size_t characters(std::string_view text) {
  return static_cast<size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
}

// An estimate in whole pixels, rounded to the nearest: 7 characters at size 11 are 46.2, hence 46.
int textWidth(size_t chars, int fontSize) {
  return static_cast<int>(static_cast<double>(chars) * kCharAdvance * fontSize + 0.5);
}

// Fills lines greedily up to `limit` characters: with a limit of 7, "ab cde fg" becomes "ab cde"
// and "fg". A word longer than the limit is not split but stands whole on its line, and an empty
// text gives one empty line.
std::vector<std::string> wrapped(std::string_view text, size_t limit) {
  std::vector<std::string> lines(1);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    // Taken anew for each word, since adding a line may move the others and leave an older
    // reference dangling.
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

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (const std::string& part : parts) {
    // The separator goes in once some text is there, so empty parts at the front leave no trace,
    // while later ones would still bring their separator.
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// Resolvers are counted from 0 in the code and from 1 in the picture: resolver 0 is tagged "[1]".
std::string resolverTag(size_t resolver) {
  // Appended piece by piece: g++ 12 warns (-Wrestrict) on a short literal joined to a number.
  std::string tag = "[";
  tag += std::to_string(resolver + 1);
  tag += ']';
  return tag;
}

std::string resolverName(const Layout& layout, size_t resolver) {
  return resolverTag(resolver) + " " + layout.grouped.resolvers[resolver];
}

Layout layOut(const std::vector<MapRecord>& records, const PictureInfo& info) {
  Layout layout;
  layout.grouped = groupRecords(records, info.domains, info.resolvers);
  // A picture without records still has a board: that of the one domain and resolver asked.
  if (layout.grouped.resolvers.empty()) layout.grouped.resolvers.push_back(info.resolver);
  // The added domain gets a set of records per resolver, all without cells, so that loops over its
  // resolvers match the list; the resolver list must be filled before this.
  if (layout.grouped.domains.empty()) {
    DomainRecords domain;
    domain.domain = info.domain;
    domain.resolvers.resize(layout.grouped.resolvers.size());
    layout.grouped.domains.push_back(std::move(domain));
  }
  layout.severalResolvers = layout.grouped.resolvers.size() > 1;
  // Sized for all records up front, because sectionOf writes to it by a record's index in the
  // whole run.
  layout.entryOf.assign(records.size(), 0);
  size_t entries = 0;
  for (size_t i = 0; i < layout.grouped.domains.size(); ++i) {
    Section section = sectionOf(records, info, layout, i, entries);
    entries += section.legend.entries.size();
    layout.anyInferred = layout.anyInferred || section.inferred > 0;
    layout.sections.push_back(std::move(section));
  }
  // The pointers are taken only now that the sections no longer move. The order matches the
  // running count above, so entries[entryOf[record]] is the entry of that record.
  for (const Section& section : layout.sections) {
    for (const LegendEntry& entry : section.legend.entries) layout.entries.push_back(&entry);
  }
  // The status decides whether the boards start 18 pixels lower, and the width depends on all
  // three texts, so describe must come before both.
  describe(layout, info);
  layout.textBottom = kMargin + (layout.status.empty() ? 36 : 54);
  fitWidth(layout);
  // The pointers inside stay good when the Layout is moved, as its vectors keep their storage; a
  // copy would still point into the Layout it was taken from.
  return layout;
}

}  // namespace tamsevo
