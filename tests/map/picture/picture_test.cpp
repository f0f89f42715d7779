// The map's picture: answer sets and their colours, the board's shape, escaping of network text,
// hatching of inferred cells, the cells and tooltips of the SVG and HTML documents, a board per
// resolver and the one comparing them, crosses on broken scope claims, mosaics of refined cells
// and a row of boards per domain.
#include "tamsevo/map/picture/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/picture/markup_text.h"
#include "tamsevo/map/picture/picture_board.h"
#include "tamsevo/map/picture/picture_layout.h"
#include "tamsevo/map/picture/picture_legend.h"
#include "tamsevo/map/picture/picture_model.h"
#include "tamsevo/map/picture/picture_mosaic.h"
#include "tamsevo/map/picture_output.h"

namespace tamsevo {
namespace {

// Leaves domain and resolver empty, which from() fills in for runs over several of them. The scope
// of 16 and the 3 ms are what the tooltip tests see unless they set their own.
MapRecord reply(std::string subnet, std::vector<std::string> answers,
                std::string rcode = "NOERROR") {
  MapRecord record;
  record.subnet = std::move(subnet);
  record.rcode = std::move(rcode);
  record.answers = std::move(answers);
  record.scope = 16;
  record.attempts = 1;
  record.ms = 3;
  return record;
}

// Sets neither an rcode nor a scope. The legend groups such records as "no reply" whatever the
// error text says.
MapRecord failure(std::string subnet, std::string error) {
  MapRecord record;
  record.subnet = std::move(subnet);
  record.attempts = 3;
  record.error = std::move(error);
  return record;
}

// Makes an answered record look as if it was never asked: no attempts and no time. Answers, rcode
// and scope stay, so the record still belongs to the same answer set and differs only by its
// hatching and tooltip.
MapRecord inferredFrom(MapRecord record, std::string covering) {
  record.inferred = std::move(covering);
  record.attempts = 0;
  record.ms.reset();
  return record;
}

std::string slash16(int a, int b) {
  return std::to_string(a) + "." + std::to_string(b) + ".0.0/16";
}

// The default grid with the given answer for each subnet.
template <typename AnswerOf>
std::vector<MapRecord> defaultGrid(AnswerOf answerOf) {
  std::vector<MapRecord> records;
  for (int a = 0; a <= 250; a += 10) {
    for (int b = 0; b <= 250; b += 10) records.push_back(reply(slash16(a, b), {answerOf(a, b)}));
  }
  return records;
}

struct Cell {
  int x, y, size;
  char kind;  // 'c' plain, 'h' hatched
  size_t entry;
};

// The cells of a document's board, in document order.
std::vector<Cell> cellsOf(const std::string& document) {
  // The closing quote in the search limits this to a document with a single board, since with
  // several the ids go on, as in "cells-1-1". Rectangles of other classes than c and h with a
  // number are skipped.
  const size_t begin = document.find("<g id=\"cells\"");
  const size_t end = document.find("</g>", begin);
  EXPECT_NE(begin, std::string::npos);
  const std::string board = document.substr(begin, end - begin);
  static const std::regex rect(
      R"re(<rect x="(\d+)" y="(\d+)" width="(\d+)" height="(\d+)" class="([ch])(\d+)")re");
  std::vector<Cell> cells;
  for (auto it = std::sregex_iterator(board.begin(), board.end(), rect);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    // Cells are expected to be square, which is why Cell keeps a single size.
    EXPECT_EQ(m[3], m[4]);
    cells.push_back(
        {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), m[5].str()[0], std::stoul(m[6])});
  }
  return cells;
}

// Ten records fall into six entries. Records 0 and 4 hold the same addresses in another order, and
// 1 and 7 failed with different errors, yet each pair is one entry. Four entries tie at 2 subnets
// and two at 1, and within a tie the entry whose first record comes earlier stands first. Inferred
// records count as subnets and are counted once more on their own.
TEST(PictureLegendTest, GroupsBySetLargestFirstTiesInOrderOfFirstAppearance) {
  const std::vector<MapRecord> records = {
      reply("10.0.0.0/16", {"192.0.2.9", "192.0.2.10"}),
      failure("10.1.0.0/16", "timed out"),
      reply("10.2.0.0/16", {"198.51.100.5"}),
      reply("10.3.0.0/16", {}, "NXDOMAIN"),
      reply("10.4.0.0/16", {"192.0.2.10", "192.0.2.9"}),  // the same set, other order
      inferredFrom(reply("10.5.0.0/16", {"198.51.100.5"}), "10.2.0.0/16"),
      reply("10.6.0.0/16", {}, "REFUSED"),
      failure("10.7.0.0/16", "connection refused"),
      reply("10.8.0.0/16", {"203.0.113.100"}),
      inferredFrom(reply("10.9.0.0/16", {}, "NXDOMAIN"), "10.3.0.0/16"),
  };
  const Legend legend = buildLegend(records);
  struct Expected {
    AnswerKind kind;
    std::vector<std::string> answers;
    std::string rcode;
    size_t subnets;
    size_t inferred;
  };
  // Replies without addresses are one entry per rcode.
  const std::vector<Expected> expected = {
      {AnswerKind::kAddresses, {"192.0.2.10", "192.0.2.9"}, "", 2, 0},
      {AnswerKind::kNoReply, {}, "", 2, 0},
      {AnswerKind::kAddresses, {"198.51.100.5"}, "", 2, 1},
      {AnswerKind::kNoAddresses, {}, "NXDOMAIN", 2, 1},
      {AnswerKind::kNoAddresses, {}, "REFUSED", 1, 0},
      {AnswerKind::kAddresses, {"203.0.113.100"}, "", 1, 0},
  };
  ASSERT_EQ(legend.entries.size(), expected.size());
  // In this legend nothing is grouped, so the number of sets equals the number of entries. The set
  // count takes in the entries for failures and for replies without addresses.
  EXPECT_EQ(legend.answerSets, expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(legend.entries[i].kind, expected[i].kind);
    EXPECT_EQ(legend.entries[i].answers, expected[i].answers);
    EXPECT_EQ(legend.entries[i].rcode, expected[i].rcode);
    EXPECT_EQ(legend.entries[i].subnets, expected[i].subnets);
    EXPECT_EQ(legend.entries[i].inferred, expected[i].inferred);
  }
  EXPECT_EQ(legend.entryOfRecord, (std::vector<size_t>{0, 1, 2, 3, 0, 2, 4, 1, 5, 3}));
  EXPECT_EQ(legend.entries[1].fill.colour, kNoReplyColour);

  // Many ties keep the grid's order too.
  std::vector<MapRecord> singles;
  // Counts down so that the order of appearance is the reverse of the numbers in the addresses. A
  // legend that broke ties by address would then fail.
  for (int i = 40; i > 0; --i) {
    singles.push_back(
        reply("10.0." + std::to_string(i) + ".0/24", {"192.0.2." + std::to_string(i)}));
  }
  // Past a dozen sets the first to appear keep colours of their own, the others share one.
  const Legend tied = buildLegend(singles);
  // One less than the limit, because the entry shared by the remaining sets takes the last place.
  const size_t own = kOwnColourSets - 1;
  ASSERT_EQ(tied.entries.size(), own + 1);
  for (size_t i = 0; i < singles.size(); ++i) {
    if (i < own) {
      EXPECT_EQ(tied.entries[i].answers, singles[i].answers);
    }
    // Sets past the own entries all map to the shared one: the first set to entry 0, the next to
    // entry 1, and from index own onwards to entry own.
    EXPECT_EQ(tied.entryOfRecord[i], std::min(i, own));
  }
  EXPECT_EQ(tied.entries[own].sets, singles.size() - own);
}

TEST(PictureLegendTest, ASetKeepsItsColourWhateverTheCountsAndOrder) {
  // The same three sets, once with A largest and once with C largest: the legend's order turns
  // round, the colours stay with the sets.
  auto records = [](int a, int b, int c) {
    // Repeats the same subnet as often as asked, since only the counts matter here. The list is in
    // the order A, B, C both times, so only the counts turn the legend round.
    std::vector<MapRecord> list;
    for (int i = 0; i < a; ++i) list.push_back(reply("10.0.0.0/24", {"192.0.2.1"}));
    for (int i = 0; i < b; ++i) list.push_back(reply("10.0.1.0/24", {"192.0.2.2", "192.0.2.3"}));
    for (int i = 0; i < c; ++i) list.push_back(reply("10.0.2.0/24", {"2001:db8::1"}));
    return list;
  };
  auto colourBySet = [](const Legend& legend) {
    // Keyed by the answer set rather than by the place in the legend, so two legends in opposite
    // order compare equal when each set kept its colour.
    std::map<std::string, std::string> colours;
    for (const LegendEntry& entry : legend.entries) {
      colours[answerSetKey(entry.answers)] = entry.fill.colour;
    }
    return colours;
  };
  const Legend first = buildLegend(records(5, 3, 1));
  const Legend second = buildLegend(records(1, 3, 5));
  EXPECT_EQ(first.entries.front().answers, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(second.entries.front().answers, std::vector<std::string>{"2001:db8::1"});
  EXPECT_EQ(colourBySet(first), colourBySet(second));

  // The order the keys are given in does not matter either.
  const std::vector<std::string> keys = {"192.0.2.1", "192.0.2.2 192.0.2.3", "2001:db8::1"};
  const std::vector<std::string> reversed(keys.rbegin(), keys.rend());
  const std::vector<std::string> colours = answerSetColours(keys);
  std::vector<std::string> reversedColours = answerSetColours(reversed);
  // The result follows the order of the keys, so it is turned back before the comparison.
  std::reverse(reversedColours.begin(), reversedColours.end());
  EXPECT_EQ(colours, reversedColours);

  // Sets whose colours alone differ keep them in company: a new set in a later run moves no
  // other set's colour unless the two compete for one.
  std::vector<std::string> apart;
  std::set<std::string> aloneColours;
  // Collects up to six keys whose colours differ when each is asked for alone. The insertion
  // succeeds only for a colour not met before, so a key that would compete with an earlier one is
  // passed over.
  for (int i = 0; apart.size() < 6 && i < 100; ++i) {
    const std::string key = "203.0.113." + std::to_string(i);
    if (aloneColours.insert(answerSetColours({key})[0]).second) apart.push_back(key);
  }
  ASSERT_EQ(apart.size(), 6u);
  const std::vector<std::string> together = answerSetColours(apart);
  for (size_t i = 0; i < apart.size(); ++i) {
    // None of the six competes with another for its colour, so each must get the same one in
    // company as alone.
    EXPECT_EQ(together[i], answerSetColours({apart[i]})[0]) << apart[i];
  }
}

TEST(PictureLegendTest, PaletteFirstThenDistinctHashedHues) {
  const auto& palette = answerPalette();
  const std::set<std::string> paletteColours(palette.begin(), palette.end());
  // The sizes stand on both sides of the point where the palette runs out: with one key more than
  // it has colours, the first hashed hue is needed. At 300 the hashed hues must still keep clear
  // of each other.
  for (size_t count : {size_t{1}, size_t{5}, palette.size(), palette.size() + 1, size_t{300}}) {
    SCOPED_TRACE(count);
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i) keys.push_back("198.51.100." + std::to_string(i));
    const std::vector<std::string> colours = answerSetColours(keys);
    ASSERT_EQ(colours.size(), count);
    const std::set<std::string> distinct(colours.begin(), colours.end());
    EXPECT_EQ(distinct.size(), count) << "two sets share a colour";
    size_t fromPalette = 0;
    for (const std::string& colour : colours) {
      EXPECT_TRUE(std::regex_match(colour, std::regex("#[0-9a-f]{6}"))) << colour;
      EXPECT_NE(colour, kNoReplyColour);
      fromPalette += paletteColours.count(colour);
    }
    // The palette is used up before a hashed hue is given out: a few sets are drawn in palette
    // colours alone, and many sets use each palette colour once.
    EXPECT_EQ(fromPalette, std::min(count, palette.size()));
    EXPECT_EQ(answerSetColours(keys), colours) << "colours differ between two runs";
  }
}

// Seven rcodes, one failure and one address set make nine entries of one subnet each. As they all
// tie, the legend keeps the order of the records and record i belongs to entry i, which the loops
// below rely on.
TEST(PictureLegendTest, RepliesWithoutAddressesAreOneEntryPerRcodeEachInAFillOfItsOwn) {
  const std::vector<std::string> rcodes = {"NOERROR", "NXDOMAIN", "SERVFAIL", "REFUSED",
                                           "FORMERR", "NOTIMP",   "BADCOOKIE"};
  std::vector<MapRecord> records;
  for (size_t i = 0; i < rcodes.size(); ++i) {
    records.push_back(reply("10.0." + std::to_string(i) + ".0/24", {}, rcodes[i]));
  }
  records.push_back(failure("10.0.99.0/24", "timed out"));
  records.push_back(reply("10.0.100.0/24", {"192.0.2.1"}));
  const Legend legend = buildLegend(records);
  ASSERT_EQ(legend.entries.size(), rcodes.size() + 2);
  std::set<std::tuple<std::string, Mark, std::string>> fills;
  for (size_t i = 0; i < legend.entries.size(); ++i) {
    const LegendEntry& entry = legend.entries[i];
    SCOPED_TRACE(entry.rcode);
    EXPECT_EQ(legend.entryOfRecord[i], i);
    // Colour, mark and mark colour together make the look of an entry, so two entries may share a
    // grey as long as their marks differ.
    fills.insert({entry.fill.colour, entry.fill.mark, entry.fill.markColour});
    if (entry.kind == AnswerKind::kAddresses) continue;
    // Greys, which no answer set is drawn in.
    const std::string& colour = entry.fill.colour;
    // Compares the three pairs of hex digits of "#rrggbb", which are equal in a grey.
    EXPECT_TRUE(colour.substr(1, 2) == colour.substr(3, 2) &&
                colour.substr(3, 2) == colour.substr(5))
        << colour;
  }
  EXPECT_EQ(fills.size(), legend.entries.size()) << "two entries are drawn alike";
  // The common rcodes keep their fills whatever else the map holds.
  for (const char* rcode : {"NOERROR", "NXDOMAIN", "SERVFAIL", "REFUSED"}) {
    // A legend with this rcode alone shows the fill it has without company. Colour and mark must
    // be the same in the full legend.
    const Fill alone = buildLegend({reply("10.0.0.0/24", {}, rcode)}).entries[0].fill;
    const auto entry = std::find_if(legend.entries.begin(), legend.entries.end(),
                                    [&](const LegendEntry& e) { return e.rcode == rcode; });
    ASSERT_NE(entry, legend.entries.end());
    EXPECT_EQ(entry->fill.colour, alone.colour) << rcode;
    EXPECT_EQ(entry->fill.mark, alone.mark) << rcode;
  }

  const std::string svg = renderSvg(records, {"www.example.test", "A", "r", "d"});
  for (const char* label :
       {">no addresses (NOERROR: NODATA)</text>", ">no addresses (NXDOMAIN)</text>",
        ">no addresses (BADCOOKIE)</text>", ">no reply</text>"}) {
    EXPECT_NE(svg.find(label), std::string::npos) << label;
  }
  // A fill with a mark is a pattern of its own.
  for (size_t i = 0; i < legend.entries.size(); ++i) {
    const std::string id = std::to_string(i);
    const bool marked = legend.entries[i].fill.mark != Mark::kNone;
    // Checks both ways: an entry with a mark is filled from the pattern with its own number, and
    // one without a mark has neither such a rule nor such a pattern.
    EXPECT_EQ(svg.find(".c" + id + "{fill:url(#g" + id + ")}") != std::string::npos, marked) << i;
    EXPECT_EQ(svg.find("<pattern id=\"g" + id + "\"") != std::string::npos, marked) << i;
  }
}

TEST(PictureLegendTest, BeyondADozenSetsTheSmallerShareOneEntry) {
  struct Case {
    size_t sets;
    size_t ownEntries;  // address sets drawn in colours of their own
    size_t grouped;     // sets drawn as one entry
  };
  // At 12 sets each still has its own entry. With a 13th the shared entry needs a place too, so
  // only 11 keep their own and 2 are grouped; with 130 it is 130 - 11 = 119.
  const Case cases[] = {{1, 1, 0}, {12, 12, 0}, {13, 11, 2}, {130, 11, 119}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sets);
    // Set k has sets - k subnets, so the legend's order is the sets' order; the last set has
    // one inferred subnet, and a record without a reply, as many as the last set, comes last.
    std::vector<MapRecord> records;
    std::vector<size_t> setOfRecord;
    for (size_t k = 0; k < c.sets; ++k) {
      for (size_t n = 0; n < c.sets - k; ++n) {
        const std::string address =
            "198.51." + std::to_string(k / 256) + "." + std::to_string(k % 256);
        records.push_back(reply("10." + std::to_string(k) + "." + std::to_string(n) + ".0/24",
                                {address, "2001:db8::" + std::to_string(k)}));
        setOfRecord.push_back(k);
      }
    }
    // The last record so far is the only subnet of the last set. Where sets are grouped it falls
    // into the shared entry, whose inferred count must therefore be 1.
    records.back() = inferredFrom(records.back(), "10.0.0.0/8");
    records.push_back(failure("10.255.255.0/24", "timed out"));
    setOfRecord.push_back(c.sets);
    const Legend legend = buildLegend(records);
    EXPECT_EQ(legend.answerSets, c.sets + 1);
    // The own entries, the one for the missing reply, and the shared entry where there is one.
    const size_t entries = c.ownEntries + 1 + (c.grouped > 0 ? 1 : 0);
    ASSERT_EQ(legend.entries.size(), entries);

    std::vector<std::string> ownKeys;
    for (size_t k = 0; k < c.ownEntries; ++k) {
      const LegendEntry& entry = legend.entries[k];
      EXPECT_EQ(entry.kind, AnswerKind::kAddresses);
      EXPECT_EQ(entry.subnets, c.sets - k);
      ownKeys.push_back(answerSetKey(entry.answers));
    }
    // The colours those sets have in any run with the same largest sets.
    const std::vector<std::string> colours = answerSetColours(ownKeys);
    for (size_t k = 0; k < c.ownEntries; ++k) EXPECT_EQ(legend.entries[k].fill.colour, colours[k]);
    // The failure has one subnet, as many as the last set, and comes after it. In the cases that
    // group sets it still stands before the shared entry, although that entry counts more subnets.
    const size_t noReply = c.ownEntries;  // ties keep the order of appearance
    EXPECT_EQ(legend.entries[noReply].kind, AnswerKind::kNoReply);

    if (c.grouped == 0) {
      EXPECT_EQ(legend.entries.back().kind, AnswerKind::kNoReply);
      continue;
    }
    const LegendEntry& others = legend.entries.back();
    EXPECT_EQ(others.kind, AnswerKind::kOtherSets);
    EXPECT_EQ(others.sets, c.grouped);
    // The grouped sets have as many subnets as c.grouped, one fewer, and so on down to 1. For 13
    // sets these are 2 + 1 = 3, and for 130 sets 119 * 120 / 2 = 7140.
    EXPECT_EQ(others.subnets, c.grouped * (c.grouped + 1) / 2);
    EXPECT_EQ(others.inferred, 1u);
    EXPECT_EQ(others.fill.colour, otherSetsFill().colour);
    // Readers tell the shared entry from the others by its fill, so no set with its own entry may
    // be drawn in that colour.
    EXPECT_EQ(std::count(colours.begin(), colours.end(), others.fill.colour), 0);
    for (size_t i = 0; i < records.size(); ++i) {
      const size_t set = setOfRecord[i];
      // The failure's marker is c.sets, one past the last set, so it is tested first. Sets below
      // c.ownEntries map to the entry of their own number and the others to the last entry.
      const size_t expected = set == c.sets ? noReply : set < c.ownEntries ? set : entries - 1;
      ASSERT_EQ(legend.entryOfRecord[i], expected) << records[i].subnet;
    }

    const std::string svg = renderSvg(records, {"www.example.test", "A", "r", "d"});
    EXPECT_NE(svg.find(">and " + std::to_string(c.grouped) + " more sets (" +
                       std::to_string(others.subnets) + " subnets) (1 inferred)</text>"),
              std::string::npos);
    EXPECT_NE(svg.find(">" + std::to_string(c.sets + 1) + " answer sets, most subnets first<"),
              std::string::npos);
    // The page's tooltips still name each grouped set's own answers.
    const std::string html = renderHtml(records, {"www.example.test", "A", "r", "d"});
    const std::string lastSet = "198.51." + std::to_string((c.sets - 1) / 256) + "." +
                                std::to_string((c.sets - 1) % 256) +
                                " 2001:db8::" + std::to_string(c.sets - 1);
    EXPECT_NE(html.find("\n" + lastSet + "\ninferred from 10.0.0.0/8</title>"), std::string::npos)
        << lastSet;
  }
}

TEST(PictureBoardTest, ShapePlacesAndLabels) {
  auto grid = [](const char* text) {
    auto parsed = gridOfText(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return *parsed;
  };
  const Grid defaultGridOf = Grid::defaultGrid();
  const Grid all16 = grid("0.0.0.0/0/16");
  const Grid half16 = grid("0.0.0.0/1/16");
  const Grid strip16 = grid("10.0.0.0/7/16");
  const Grid ipv6 = grid("2001:db8::/40/48");
  // Records of a grid's subnets, by index.
  auto of = [](const Grid& g, std::vector<size_t> indexes) {
    std::vector<MapRecord> records;
    for (size_t index : indexes) records.push_back(reply(g.at(index).text(), {}));
    return records;
  };
  auto every = [&](const Grid& g) {
    std::vector<size_t> indexes(g.size());
    std::iota(indexes.begin(), indexes.end(), size_t{0});
    return of(g, indexes);
  };
  auto subnets = [](std::vector<std::string> names) {
    std::vector<MapRecord> records;
    for (auto& name : names) records.push_back(reply(name, {}));
    return records;
  };
  struct Case {
    const char* name;
    std::vector<MapRecord> records;
    const Grid* grid;
    BoardShape shape;
    int rows, columns;
    size_t probe;  // a record whose place is checked
    CellPlace place;
    std::string firstRowLabel, lastRowLabel, lastColumnLabel;
  };
  const Case cases[] = {
      {"the default grid",
       every(defaultGridOf),
       &defaultGridOf,
       BoardShape::kDefaultGrid,
       26,
       26,
       651,
       {25, 1},
       "0",
       "250",
       "250"},
      {"the default grid interrupted, a gap among its records",
       of(defaultGridOf, {0, 1, 2, 30}),
       &defaultGridOf,
       BoardShape::kDefaultGrid,
       26,
       26,
       3,
       {1, 4},
       "0",
       "250",
       "250"},
      {"the default grid before any reply",
       {},
       &defaultGridOf,
       BoardShape::kDefaultGrid,
       26,
       26,
       0,
       {},
       "0",
       "250",
       "250"},
      {"records off their grid: the records alone",
       subnets({"0.0.0.0/16", "5.7.0.0/16"}),
       &defaultGridOf,
       BoardShape::kFilled,
       1,
       2,
       1,
       {0, 1},
       "0.0.0.0/16",
       "0.0.0.0/16",
       "+1"},
      {"the default grid's subnets, grid unknown",
       every(defaultGridOf),
       nullptr,
       BoardShape::kOctets,
       251,
       256,
       27,
       {10, 10},
       "0",
       "250",
       "255"},
      {"every IPv4 /16",
       every(all16),
       &all16,
       BoardShape::kOctets,
       256,
       256,
       65535,
       {255, 255},
       "0",
       "255",
       "255"},
      {"every /16 of 0/1, interrupted early",
       of(half16, {0, 300}),
       &half16,
       BoardShape::kOctets,
       128,
       256,
       1,
       {1, 44},
       "0",
       "127",
       "255"},
      {"IPv4 /16s over many /8s, grid unknown",
       subnets({"10.0.0.0/16", "10.255.0.0/16", "255.3.0.0/16"}),
       nullptr,
       BoardShape::kOctets,
       246,
       256,
       2,
       {245, 3},
       "10",
       "255",
       "255"},
      {"two /8s of /16s: near-square",
       every(strip16),
       &strip16,
       BoardShape::kFilled,
       16,
       32,
       257,
       {8, 1},
       "10.0.0.0/16",
       "11.224.0.0/16",
       "+31"},
      {"two /8s of /16s, interrupted",
       of(strip16, {0, 1, 40}),
       &strip16,
       BoardShape::kFilled,
       16,
       32,
       2,
       {1, 8},
       "10.0.0.0/16",
       "11.224.0.0/16",
       "+31"},
      {"an IPv6 /40 of /48s",
       every(ipv6),
       &ipv6,
       BoardShape::kFilled,
       16,
       16,
       17,
       {1, 1},
       "2001:db8::/48",
       "2001:db8:f0::/48",
       "+15"},
      {"IPv4 /24s, grid unknown",
       subnets({"10.0.0.0/24", "10.0.1.0/24", "10.0.2.0/24", "10.0.3.0/24", "10.0.4.0/24",
                "10.0.5.0/24", "10.0.6.0/24", "10.0.7.0/24", "10.0.8.0/24", "10.0.9.0/24"}),
       nullptr,
       BoardShape::kFilled,
       3,
       4,
       5,
       {1, 1},
       "10.0.0.0/24",
       "10.0.8.0/24",
       "+3"},
      {"a /16 among /24s",
       subnets({"10.0.0.0/16", "10.1.1.0/24"}),
       nullptr,
       BoardShape::kFilled,
       1,
       2,
       1,
       {0, 1},
       "10.0.0.0/16",
       "10.0.0.0/16",
       "+1"},
      {"a /16 that is not IPv4",
       subnets({"2001:db8::/16"}),
       nullptr,
       BoardShape::kFilled,
       1,
       1,
       0,
       {0, 0},
       "2001:db8::/16",
       "2001:db8::/16",
       "+0"},
      {"nothing at all", {}, nullptr, BoardShape::kFilled, 0, 0, 0, {}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Board board = layBoard(c.records, c.grid);
    EXPECT_EQ(board.shape, c.shape);
    EXPECT_EQ(board.rows, c.rows);
    EXPECT_EQ(board.columns, c.columns);
    // One label per row and column is demanded even where the board leaves a label undrawn, so a
    // label can be looked up by the cell's row or column.
    ASSERT_EQ(board.rowLabels.size(), static_cast<size_t>(board.rows));
    ASSERT_EQ(board.columnLabels.size(), static_cast<size_t>(board.columns));
    // A board without rows has no first or last label to look at.
    if (board.rows > 0) {
      EXPECT_EQ(board.rowLabels.front(), c.firstRowLabel);
      EXPECT_EQ(board.rowLabels.back(), c.lastRowLabel);
      EXPECT_EQ(board.columnLabels.back(), c.lastColumnLabel);
    }
    ASSERT_EQ(board.places.size(), c.records.size());
    // With no records there is no probe to look up. The board's size and labels have been checked
    // by then, which is what the case before any reply is for.
    if (c.records.empty()) continue;
    EXPECT_EQ(board.places[c.probe].row, c.place.row);
    EXPECT_EQ(board.places[c.probe].column, c.place.column);
    // As many distinct places as records means that no cell hides another. The bounds matter as
    // well, since a place outside the board would still be distinct.
    std::set<std::pair<int, int>> taken;
    for (const CellPlace& place : board.places) {
      EXPECT_TRUE(place.row >= 0 && place.row < board.rows && place.column >= 0 &&
                  place.column < board.columns);
      taken.insert({place.row, place.column});
    }
    EXPECT_EQ(taken.size(), c.records.size()) << "two subnets on one cell";
  }
}

TEST(PictureMarkupTest, NetworkTextCannotBreakTheDocument) {
  struct Case {
    const char* name;
    std::string text;
    std::string markup;
  };
  // Bad bytes are replaced one for one: the three bytes ED A0 80, a surrogate in UTF-8 form,
  // become three replacement characters, and a sequence cut after two bytes becomes two. A
  // well-formed non-character such as U+FFFE is replaced as a whole, by one. The text with a NUL
  // is given its length, as it would otherwise end there.
  const Case cases[] = {
      {"plain", "192.0.2.1", "192.0.2.1"},
      {"markup characters", "<a href='x'>&\"</a>",
       "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;"},
      {"an entity stays text", "&amp;", "&amp;amp;"},
      {"white space kept", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"control characters", std::string("a\0b\x1b\x7f", 5),
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"valid UTF-8 kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"invalid UTF-8", "\xFF\xC3(\xED\xA0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"non-characters", "\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut sequence at the end", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markupText(c.text), c.markup);
  }

  // Every text that reaches the documents goes through it: answers and rcodes in the legend,
  // the title's parts, and (in the page's tooltips) the error texts.
  const std::string hostile = "<script>alert(1)</script>&\"";
  // The digit after the hostile text tells where it came from: 1 an answer, 2 an error, 3 an
  // rcode, and 4 to 7 the fields of the picture's information. A missing tag then names the source
  // that was lost.
  std::vector<MapRecord> records = {reply("10.0.0.0/24", {hostile + "1"}),
                                    failure("10.0.1.0/24", hostile + "2"),
                                    reply("10.0.2.0/24", {}, hostile + "3")};
  const PictureInfo info{hostile + "4", hostile + "5", hostile + "6", hostile + "7"};
  const std::string escaped = "&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;";
  struct Document {
    const char* name;
    std::string text;
    std::string tags;  // the hostile texts it shows
  };
  // The SVG file is not expected to show text 2, because errors appear only in tooltips and this
  // file has none.
  const Document documents[] = {{"svg", renderSvg(records, info), "134567"},
                                {"html", renderHtml(records, info), "1234567"}};
  for (const Document& document : documents) {
    SCOPED_TRACE(document.name);
    EXPECT_EQ(document.text.find("<script"), std::string::npos);
    // Catches a closing tag that got through even if the opening one had been escaped.
    EXPECT_EQ(document.text.find("alert(1)</"), std::string::npos);
    for (char tag : document.tags) {
      EXPECT_NE(document.text.find(escaped + tag), std::string::npos) << "text " << tag;
    }
  }
}

TEST(PictureSvgTest, DefaultGridCellsColoursAndLegend) {
  // Shaped like a geo server that answers four /8s apart and every other subnet alike.
  const auto records = defaultGrid([](int a, int) {
    switch (a) {
      case 10:
        return "192.0.2.9";
      case 20:
        return "192.0.2.10";
      case 30:
        return "198.51.100.5";
      case 40:
        return "198.51.100.50";
      default:
        return "192.0.2.1";
    }
  });
  const Grid grid = Grid::defaultGrid();
  const PictureInfo info{"www.example.test", "A", "udp://127.0.0.1:5300", "2024-05-01 12:00:00",
                         &grid};
  const std::string svg = renderSvg(records, info);
  // Drawing twice must give the same text, so nothing in the document may depend on the time or on
  // an unstable order.
  EXPECT_EQ(svg, renderSvg(records, info));
  // A search backwards from position 0 finds the text only at the very start, so this tests how
  // the document begins.
  EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=", 0), 0u);
  EXPECT_NE(svg.find(">www.example.test \xC2\xB7 A \xC2\xB7 udp://127.0.0.1:5300 \xC2\xB7 "
                     "2024-05-01 12:00:00</text>"),
            std::string::npos);
  // Axis labels on both sides of the 26 x 26 board.
  EXPECT_NE(svg.find("text-anchor=\"middle\">250</text>"), std::string::npos);
  EXPECT_NE(svg.find("text-anchor=\"end\">250</text>"), std::string::npos);

  const Legend legend = buildLegend(records);
  ASSERT_EQ(legend.entries.size(), 5u);
  EXPECT_EQ(legend.entries[0].answers, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(legend.entries[0].subnets, 676u - 4 * 26);
  for (size_t i = 0; i < legend.entries.size(); ++i) {
    // No entry here has a mark or an inferred cell, so each class is filled with its plain colour
    // and not with a pattern.
    EXPECT_NE(svg.find(".c" + std::to_string(i) + "{fill:" + legend.entries[i].fill.colour + "}"),
              std::string::npos);
  }

  const std::vector<Cell> cells = cellsOf(svg);
  ASSERT_EQ(cells.size(), records.size());
  std::set<std::pair<int, int>> corners;
  for (size_t i = 0; i < cells.size(); ++i) {
    EXPECT_EQ(cells[i].kind, 'c');
    // Cells are drawn in the order of the records, which lets the legend's entry of record i be
    // compared with cell i.
    EXPECT_EQ(cells[i].entry, legend.entryOfRecord[i]);
    corners.insert({cells[i].x, cells[i].y});
  }
  EXPECT_EQ(corners.size(), records.size());
  // Row a / 10, column b / 10: 10.20.0.0/16 is right of 10.10.0.0/16 and below 0.20.0.0/16.
  const Cell& c1020 = cells[26 + 2];
  // Measured from two neighbours instead of written down, so the test holds for another cell size.
  // It may exceed the size of a cell by the gap between cells.
  const int pitch = cells[1].x - cells[0].x;
  EXPECT_GE(pitch, c1020.size);
  EXPECT_EQ(c1020.x, cells[26 + 1].x + pitch);
  EXPECT_EQ(c1020.x, cells[2].x);
  EXPECT_EQ(c1020.y, cells[2].y + pitch);
  EXPECT_EQ(svg.find("<title>"), std::string::npos) << "the SVG file carries no tooltips";

  // Interrupted before the first reply: the empty board, labels and all.
  PictureInfo interrupted = info;
  interrupted.interrupted = true;
  // With no record at all, the size, the labels and the count of 676 can come only from the grid.
  // The expected width reuses the pitch measured above, so the empty board must be as large as the
  // full one.
  const std::string empty = renderSvg({}, interrupted);
  EXPECT_TRUE(cellsOf(empty).empty());
  EXPECT_NE(empty.find("width=\"" + std::to_string(26 * pitch + 2) + "\""), std::string::npos);
  EXPECT_NE(empty.find(">0 of 676 subnets a.b.0.0/16: row a, column b</text>"), std::string::npos);
  EXPECT_NE(empty.find(">Interrupted: 0 of 676 subnets gathered, the other cells are empty</text>"),
            std::string::npos);
  EXPECT_NE(empty.find("text-anchor=\"end\">250</text>"), std::string::npos);
}

TEST(PictureSvgTest, InferredCellsAreHatchedOverTheirColour) {
  std::vector<MapRecord> records = {
      reply("10.0.0.0/16", {"192.0.2.9"}),
      inferredFrom(reply("10.1.0.0/16", {"192.0.2.9"}), "10.0.0.0/16"),
      reply("20.0.0.0/16", {"192.0.2.1"}),
      inferredFrom(reply("30.1.0.0/16", {}), "30.0.0.0/16"),
  };
  const std::string svg = renderSvg(records, {"www.example.test", "A", "r", "d"});
  const Legend legend = buildLegend(records);
  ASSERT_EQ(legend.entries.size(), 3u);
  const std::vector<Cell> cells = cellsOf(svg);
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells[0].kind, 'c');
  EXPECT_EQ(cells[1].kind, 'h');
  EXPECT_EQ(cells[2].kind, 'c');
  EXPECT_EQ(cells[3].kind, 'h');
  EXPECT_EQ(cells[0].entry, cells[1].entry);
  // The inferred records belong to two entries, and both need a hatched pattern. The first entry
  // also has a plain cell, so it is drawn in its plain class as well as its hatched one.
  for (size_t entry : {cells[1].entry, cells[3].entry}) {
    const std::string id = std::to_string(entry);
    EXPECT_NE(svg.find(".h" + id + "{fill:url(#p" + id + ")}"), std::string::npos);
    // The pattern's ground is the set's own colour.
    EXPECT_NE(svg.find("<pattern id=\"p" + id + "\""), std::string::npos);
    const size_t pattern = svg.find("<pattern id=\"p" + id + "\"");
    // The first use of the set's colour after the pattern begins must stand right behind the
    // opening of the pattern's first rectangle, the 6 x 6 one. That makes the colour the ground
    // and not that of a stripe.
    EXPECT_EQ(svg.find("fill=\"" + legend.entries[entry].fill.colour + "\"", pattern),
              svg.find("<rect", pattern) + std::string("<rect width=\"6\" height=\"6\" ").size());
  }
  EXPECT_EQ(svg.find("<pattern id=\"p" + std::to_string(cells[2].entry) + "\""), std::string::npos)
      << "a set without inferred cells needs no pattern";
  EXPECT_NE(svg.find("(2)</text>"), std::string::npos) << "the note counts the hatched cells";
  // Light grey gets dark stripes, the others keep white ones where they are dark.
  const size_t greyPattern = svg.find("<pattern id=\"p" + std::to_string(cells[3].entry) + "\"");
  // Finding the black before the end of the pattern proves that it belongs to this pattern and not
  // to something drawn later.
  EXPECT_LT(svg.find("fill=\"#000000\"", greyPattern), svg.find("</pattern>", greyPattern));
}

TEST(PictureHtmlTest, SelfContainedWithATooltipPerCellAndTheLegendAsATable) {
  std::vector<MapRecord> records = {
      reply("2001:db8::/48", {"192.0.2.10", "192.0.2.9"}),
      failure("2001:db8:1::/48", "timed out after 3 attempts"),
      inferredFrom(reply("2001:db8:2::/48", {"192.0.2.10", "192.0.2.9"}), "2001:db8::/32"),
  };
  // The first record gets a scope and a time unlike the helper's defaults, so the tooltip must
  // take both from the record.
  records[0].scope = 32;
  records[0].ms = 12;
  const std::string html = renderHtml(records, {"www.example.test", "AAAA", "r", "d"});
  EXPECT_EQ(html.rfind("<!DOCTYPE html>\n", 0), 0u);
  for (const char* external : {"src=", "href=", "@import", "url(http", "<script", "<link"}) {
    EXPECT_EQ(html.find(external), std::string::npos) << external;
  }
  const std::vector<Cell> cells = cellsOf(html);
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_NE(html.find("<title>2001:db8::/48\nscope 32\nNOERROR\n192.0.2.10 192.0.2.9\n12 ms"
                      "</title></rect>"),
            std::string::npos);
  EXPECT_NE(html.find("<title>2001:db8:1::/48\nno scope\nno reply\nno addresses\nerror: timed out "
                      "after 3 attempts</title></rect>"),
            std::string::npos);
  // The inferred cell shows the scope of its reply but no time, since inferredFrom() has cleared
  // it; the line naming the covering subnet stands there instead.
  EXPECT_NE(html.find("<title>2001:db8:2::/48\nscope 16\nNOERROR\n192.0.2.10 192.0.2.9\n"
                      "inferred from 2001:db8::/32</title></rect>"),
            std::string::npos);

  const std::regex row(
      R"re(<tr><td><span class="swatch" style="background:(#[0-9a-f]{6})"></span></td>)re"
      R"re(<td class="addresses">([^<]*)</td><td class="subnets">(\d+)</td>)re"
      R"re(<td class="inferred">(\d+)</td></tr>)re");
  std::vector<std::string> rows;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator();
       ++it) {
    rows.push_back((*it)[2].str() + "|" + (*it)[3].str() + "|" + (*it)[4].str());
  }
  // The inferred subnet is counted in the 2 and again in the 1 beside it. The failed lookup has a
  // row like the others, with "no reply" in place of addresses.
  EXPECT_EQ(rows, (std::vector<std::string>{"192.0.2.10 192.0.2.9|2|1", "no reply|1|0"}));
  // The table is the page's legend; the drawing above it holds the board only.
  EXPECT_EQ(html.find("<g id=\"legend\""), std::string::npos);
}

// A drawn thing's box: a rect's, a line's or a circle's, or a text's as estimated from its
// characters and font size (monospace, 0.6 em a character).
struct Box {
  std::string what;
  double left, top, right, bottom;
};

// The size the document declares and the boxes found in it, which must lie inside that size.
struct Drawing {
  int width = 0;
  int height = 0;
  std::vector<Box> boxes;  // all drawn outside <defs>, but the document's background
};

Drawing drawingOf(const std::string& svg) {
  // Takes the document tag by tag. The first group tells a closing tag, the last one a tag that
  // closes itself, and the third holds the attributes. Quoted values may hold anything but a
  // quote, which the escaping of network text keeps true.
  static const std::regex tag(R"re(<(/?)([a-z]+)((?:\s+[A-Za-z:-]+="[^"]*")*)\s*(/?)>)re");
  static const std::regex attribute(R"re(([A-Za-z:-]+)="([^"]*)")re");
  Drawing drawing;
  // A stack that follows the nesting of svg and g elements. Each pushes the size it sets or
  // inherits and pops it when it closes, so a text without a size of its own takes the one on top.
  std::vector<double> fontSizes;
  bool inDefs = false;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tag); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    const bool closing = m[1] == "/";
    const bool empty = m[4] == "/";
    const std::string name = m[2];
    std::map<std::string, std::string> attributes;
    const std::string text = m[3];
    for (auto a = std::sregex_iterator(text.begin(), text.end(), attribute);
         a != std::sregex_iterator(); ++a) {
      attributes[(*a)[1]] = (*a)[2];
    }
    auto number = [&](const char* key) { return std::stod(attributes.at(key)); };
    // An attribute on the tag wins, then the element around it. With neither, 16 is used, the
    // usual default of browsers.
    const double fontSize = attributes.count("font-size") > 0 ? number("font-size")
                            : fontSizes.empty()               ? 16
                                                              : fontSizes.back();
    // Shapes inside the definitions are parts of patterns with coordinates of their own. Measuring
    // them as if drawn on the page would give boxes that mean nothing.
    if (name == "defs") inDefs = !closing;
    if (inDefs) continue;
    if (name == "svg" && !closing) {
      drawing.width = std::stoi(attributes.at("width"));
      drawing.height = std::stoi(attributes.at("height"));
    }
    if ((name == "svg" || name == "g") && !empty) {
      if (closing) {
        fontSizes.pop_back();
      } else {
        fontSizes.push_back(fontSize);
      }
    }
    // The background is the one rectangle given in percent. Its width would be read as 100 pixels
    // and it has no place to check.
    if (name == "rect" && !closing && attributes.at("width") != "100%") {
      const double x = number("x"), y = number("y");
      drawing.boxes.push_back({"rect", x, y, x + number("width"), y + number("height")});
    }
    // Lines and circles with half their stroke around them.
    const double stroke = attributes.count("stroke-width") > 0 ? number("stroke-width") / 2 : 0;
    if (name == "line" && !closing) {
      const double x1 = number("x1"), y1 = number("y1"), x2 = number("x2"), y2 = number("y2");
      drawing.boxes.push_back({"line", std::min(x1, x2) - stroke, std::min(y1, y2) - stroke,
                               std::max(x1, x2) + stroke, std::max(y1, y2) + stroke});
    }
    if (name == "circle" && !closing) {
      const double r = number("r") + stroke;
      drawing.boxes.push_back(
          {"circle", number("cx") - r, number("cy") - r, number("cx") + r, number("cy") + r});
    }
    if (name == "text" && !closing) {
      const size_t begin = static_cast<size_t>(m.position(0) + m.length(0));
      std::string content = svg.substr(begin, svg.find("</text>", begin) - begin);
      // An escaped character such as "&amp;" is drawn as one, so it is cut to a single character
      // before counting.
      content = std::regex_replace(content, std::regex("&[a-z#0-9]+;"), "&");
      const double chars = static_cast<double>(
          std::count_if(content.begin(), content.end(), [](char c) { return (c & 0xC0) != 0x80; }));
      const double width = chars * 0.6 * fontSize;
      const std::string anchor = attributes.count("text-anchor") ? attributes["text-anchor"] : "";
      const double x = number("x"), y = number("y");
      // The given x is the right end, the middle or the left end of the text, depending on its
      // anchor. Right-aligned row labels are the ones that could run out on the left.
      const double left = anchor == "end" ? x - width : anchor == "middle" ? x - width / 2 : x;
      // The given y is the baseline, so the box reaches one font size up and a quarter of it down,
      // for the letters that hang below.
      drawing.boxes.push_back({content, left, y - fontSize, left + width, y + fontSize / 4});
    }
  }
  return drawing;
}

// Records of every subnet of a grid, the n-th with answer set answerOf(n).
template <typename AnswerOf>
std::vector<MapRecord> recordsOf(const Grid& grid, size_t count, AnswerOf answerOf) {
  std::vector<MapRecord> records;
  for (size_t i = 0; i < count; ++i) records.push_back(reply(grid.at(i).text(), answerOf(i)));
  return records;
}

MapRecord from(MapRecord record, std::string domain, std::string resolver) {
  record.domain = std::move(domain);
  record.resolver = std::move(resolver);
  return record;
}

MapRecord refinedIn(std::string parent, std::string subnet, std::vector<std::string> answers) {
  MapRecord record = reply(std::move(subnet), std::move(answers));
  record.parent = std::move(parent);
  return record;
}

// Marks a record as a lookup that tested the claim of `covering`. The answers are not touched: the
// flag alone says whether the claim held.
MapRecord checkOf(MapRecord record, std::string covering, bool agrees) {
  record.check = std::move(covering);
  record.agrees = agrees;
  return record;
}

// The records of a run over the first `count` subnets of a grid from several resolvers, in the
// order the run writes them: each subnet's record from every resolver in turn, resolver r's
// n-th with answer set answerOf(n, r).
template <typename AnswerOf>
std::vector<MapRecord> runOf(const Grid& grid, size_t count,
                             const std::vector<std::string>& resolvers, AnswerOf answerOf,
                             const std::string& domain = "www.example.test") {
  // The record of subnet i from resolver r is at i * resolvers.size() + r, which tests use to
  // replace a single record.
  std::vector<MapRecord> records;
  for (size_t i = 0; i < count; ++i) {
    for (size_t r = 0; r < resolvers.size(); ++r) {
      records.push_back(from(reply(grid.at(i).text(), answerOf(i, r)), domain, resolvers[r]));
    }
  }
  return records;
}

// The subnets of a cell split `bits` further, in order.
std::vector<std::string> splitSubnets(const std::string& cell, int bits) {
  const Grid split =
      *gridOfText(cell + "/" + std::to_string(std::stoi(cell.substr(cell.find('/') + 1)) + bits));
  std::vector<std::string> subnets;
  for (size_t i = 0; i < split.size(); ++i) subnets.push_back(split.at(i).text());
  return subnets;
}

// Draws pictures of many shapes and measures what is in them, so that long names, wrapped labels,
// marks in corners and mosaics cannot be cut off at the document's edge. The widths of texts are
// estimates, since no font is at hand.
TEST(PictureSvgTest, EverythingDrawnLiesInsideTheDocumentAndEveryBoardIsLabelled) {
  const Grid defaultGridOf = Grid::defaultGrid();
  const Grid ipv6 = *gridOfText("2001:db8::/40/48");
  const Grid strip16 = *gridOfText("10.0.0.0/7/16");
  const Grid all16 = *gridOfText("0.0.0.0/0/16");
  const Grid four = *gridOfText("10.0.0.0/22/24");
  const std::string longIPv6 = "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff";
  struct Case {
    const char* name;
    std::vector<MapRecord> records;
    PictureInfo info;
    std::vector<std::string> texts;  // texts the picture must show
  };
  // Answer sets of four long addresses: their labels wrap.
  std::vector<MapRecord> narrow = recordsOf(four, 4, [&](size_t i) {
    return std::vector<std::string>{longIPv6, longIPv6 + "1", longIPv6 + "2",
                                    "2001:db8::" + std::to_string(i)};
  });
  narrow[3] = inferredFrom(narrow[3], "10.0.0.0/16");
  std::vector<MapRecord> rcodes =
      recordsOf(four, 4, [](size_t) { return std::vector<std::string>{}; });
  rcodes[1].rcode = "NXDOMAIN";
  rcodes[2] = failure(rcodes[2].subnet, "timed out");
  rcodes[3].rcode = "SERVFAIL";
  // Resolvers named wider than their boards.
  const std::vector<std::string> longNames = {"https://first-resolver.example.test/dns-query",
                                              "tls://second-resolver.example.test:853"};
  const std::vector<std::string> three = {"udp://192.0.2.1:53", "udp://192.0.2.2:53",
                                          "udp://192.0.2.3:53"};
  std::vector<MapRecord> threeWays = runOf(defaultGridOf, 676, three, [](size_t i, size_t r) {
    return std::vector<std::string>{"192.0.2." + std::to_string(i % 26 == 0 ? r : 9)};
  });
  // Index 3 * 40 + 1 is the second resolver's record of subnet 40, one on which the three agreed.
  // Resolvers 2 and 3 are therefore compared on 675 subnets, of which 26 differ and 649 agree.
  threeWays[3 * 40 + 1] =
      from(failure(threeWays[3 * 40 + 1].subnet, "timed out"), "www.example.test", three[1]);
  // Broken claims in the corners of the 256 x 256 board, whose cells are 3 pixels wide, and a
  // refined cell there.
  std::vector<MapRecord> corners = recordsOf(all16, 65536, [](size_t i) {
    return std::vector<std::string>{i % 2 == 0 ? "192.0.2.1" : "192.0.2.2"};
  });
  // The two lookups sit next to the corners and break the claims of the corner cells themselves. A
  // ring lands beside each corner and a cross in it, where a mark wider than its 3 pixel cell
  // could leave the document.
  corners[1] = checkOf(corners[1], "0.0.0.0/16", false);
  corners[65534] = checkOf(corners[65534], "255.255.0.0/16", false);
  corners.push_back(refinedIn("255.255.0.0/16", "255.255.128.0/17", {"192.0.2.3"}));
  // Refined cells in the default grid's corners, one split 4,096 ways.
  std::vector<MapRecord> mosaics =
      recordsOf(defaultGridOf, 676, [](size_t) { return std::vector<std::string>{"192.0.2.1"}; });
  for (const std::string& subnet : splitSubnets("250.250.0.0/16", 12)) {
    mosaics.push_back(
        refinedIn("250.250.0.0/16", subnet, {subnet.back() == '8' ? "192.0.2.7" : "192.0.2.8"}));
  }
  // Placed right behind the record of its parent, so a refined record is also met in the middle of
  // the list and not only at its end.
  mosaics.insert(mosaics.begin() + 1, refinedIn("0.0.0.0/16", "0.0.128.0/17", {"192.0.2.9"}));
  // Three domains asked, the third not reached.
  const std::vector<std::string> domains = {"b.example.test", "a.example.test", "c.example.test"};
  // Eight records for the first domain and, with one subnet missing, six for the second make the
  // 14 gathered. Three domains, two resolvers and four subnets make the 24 expected.
  std::vector<MapRecord> twoDomains = runOf(
      four, 4, longNames, [](size_t, size_t) { return std::vector<std::string>{"192.0.2.1"}; },
      domains[0]);
  for (MapRecord& record : runOf(
           four, 3, longNames,
           [](size_t, size_t r) {
             return std::vector<std::string>{"2001:db8::" + std::to_string(r)};
           },
           domains[1])) {
    twoDomains.push_back(std::move(record));
  }
  // Where a text holds a count, it follows from the records. With 130 sets over 676 subnets the
  // first 26 sets have 6 subnets and the others 5; the 11 with their own colour take 66, which
  // leaves 610 for the 119 grouped. For the two resolvers with long names, i * r % 3 is 0 for the
  // first and 0, 1, 2, 0 for the second, so two subnets agree and two differ.
  const Case cases[] = {
      {"the default grid",
       recordsOf(
           defaultGridOf, 676,
           [](size_t i) { return std::vector<std::string>{"192.0.2." + std::to_string(i % 5)}; }),
       {"www.example.test", "A", "udp://127.0.0.1:53", "2026-12-17 23:19 UTC", &defaultGridOf},
       {"250", "676 subnets a.b.0.0/16: row a, column b", "5 answer sets, most subnets first"}},
      {"a small board under long answers and the hatching note",
       narrow,
       {"www.example.test", "AAAA", "r", "d", &four},
       {"10.0.0.0/24", "10.0.2.0/24", "+1", longIPv6 + "2 (1 inferred)",
        "hatched: not asked, inferred from the reply of a covering subnet (1)"}},
      {"replies without addresses",
       rcodes,
       {"www.example.test", "A", "r", "d", &four},
       {"no addresses (NOERROR: NODATA)", "no addresses (NXDOMAIN)", "no addresses (SERVFAIL)",
        "no reply"}},
      {"an IPv6 /40 of /48s",
       recordsOf(ipv6, 256,
                 [](size_t i) {
                   return std::vector<std::string>{i < 128 ? "2001:db8::1" : "2001:db8::2"};
                 }),
       {"www.example.test", "AAAA", "r", "d", &ipv6},
       {"2001:db8::/48", "2001:db8:10::/48", "2001:db8:f0::/48", "+0", "+15"}},
      {"two /8s of /16s, interrupted",
       recordsOf(strip16, 100, [](size_t) { return std::vector<std::string>{"192.0.2.1"}; }),
       {"www.example.test", "A", "r", "d", &strip16, true},
       {"10.0.0.0/16", "10.32.0.0/16", "11.224.0.0/16", "+0", "+30",
        "Interrupted: 100 of 512 subnets gathered, the other cells are empty"}},
      {"every IPv4 /16 before any reply",
       {},
       {"www.example.test", "A", "r", "d", &all16, true},
       {"0", "240", "Interrupted: 0 of 65536 subnets gathered, the other cells are empty"}},
      {"130 answer sets",
       recordsOf(
           defaultGridOf, 676,
           [](size_t i) { return std::vector<std::string>{"192.0.2." + std::to_string(i % 130)}; }),
       {"www.example.test", "A", "r", "d", &defaultGridOf},
       {"and 119 more sets (610 subnets)"}},
      {"a long title, the grid unknown",
       recordsOf(four, 4, [](size_t) { return std::vector<std::string>{"192.0.2.1"}; }),
       {std::string(120, 'w') + ".example.test", "A", "https://resolver.example.test/dns-query",
        "d"},
       {"10.0.0.0/24"}},
      {"two resolvers named wider than their small boards",
       runOf(four, 4, longNames,
             [](size_t i, size_t r) {
               return std::vector<std::string>{"192.0.2." + std::to_string(i * r % 3)};
             }),
       {"www.example.test", "A", "", "d", &four, false, {}, longNames},
       {"www.example.test \xC2\xB7 A \xC2\xB7 2 resolvers \xC2\xB7 d", "[1] " + longNames[0],
        "[2] " + longNames[1], "comparison of the resolvers", "+1", "10.0.2.0/24",
        "[1] and [2]: 4 subnets compared, 2 agree, 2 differ"}},
      {"three resolvers over the default grid",
       threeWays,
       {"www.example.test", "A", "", "d", &defaultGridOf, false, {}, three},
       {"[3] udp://192.0.2.3:53", "the same answer set", "3 answer sets",
        "no reply from a resolver",
        "[2] and [3]: 675 subnets compared, 649 agree, 26 differ, 1 without a reply"}},
      {"broken claims in the corners of the 256 x 256 board",
       corners,
       {"www.example.test", "A", "r", "d", &all16},
       {"240", "lookups testing a scope claim, ringed; filled: 2 got another answer"}},
      {"refined cells in the default grid's corners",
       mosaics,
       {"www.example.test", "A", "r", "d", &defaultGridOf},
       {"250", "3 answer sets, most subnets first"}},
      {"three domains from two resolvers, the third not reached",
       twoDomains,
       {"", "A", "", "d", &four, true, domains, longNames},
       {"3 domains \xC2\xB7 A \xC2\xB7 2 resolvers \xC2\xB7 d", "b.example.test", "a.example.test",
        "c.example.test",
        "Interrupted: 14 of 24 subnet lookups gathered (3 domains from 2 resolvers), the other "
        "cells are empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string svg = renderSvg(c.records, c.info);
    const Drawing drawing = drawingOf(svg);
    ASSERT_GT(drawing.width, 0);
    ASSERT_FALSE(drawing.boxes.empty());
    // Checked box by box and without stopping, so one run lists each thing that sticks out, with
    // its text and extent.
    for (const Box& box : drawing.boxes) {
      EXPECT_TRUE(box.left >= 0 && box.top >= 0 && box.right <= drawing.width &&
                  box.bottom <= drawing.height)
          << box.what << " [" << box.left << ", " << box.right << "] x [" << box.top << ", "
          << box.bottom << "] in " << drawing.width << " x " << drawing.height;
    }
    for (const std::string& text : c.texts) {
      EXPECT_NE(svg.find(">" + text + "</text>"), std::string::npos) << text;
    }
    // Says only that a picture of a complete run has no such note. For the interrupted cases the
    // exact note is among the texts checked above.
    EXPECT_EQ(svg.find(">Interrupted"),
              c.info.interrupted ? svg.find(">Interrupted") : std::string::npos);
    EXPECT_EQ(renderHtml(c.records, c.info).find(" (interrupted)</title>") != std::string::npos,
              c.info.interrupted);
  }
}

TEST(PictureOutputTest, TheDateCarriesItsZone) {
  struct Case {
    long offsetSeconds;
    const char* zone;
    const char* text;
  };
  // An offset of 0 is written as UTC, whatever the zone is called. Otherwise the offset comes
  // first and the zone's name follows, unless it is empty or itself a numeric offset, which would
  // only repeat it. The sign covers hours and minutes together: -(3 * 3600 + 1800) seconds is
  // -03:30.
  const Case cases[] = {
      {0, "UTC", "2026-12-17 23:19 UTC"},
      {0, "GMT", "2026-12-17 23:19 UTC"},
      {3600, "CET", "2026-12-17 23:19 +01:00 CET"},
      {-5 * 3600, "EST", "2026-12-17 23:19 -05:00 EST"},
      {-(3 * 3600 + 1800), "", "2026-12-17 23:19 -03:30"},
      {5 * 3600 + 45 * 60, "+0545", "2026-12-17 23:19 +05:45"},
  };
  for (const Case& c : cases) {
    LocalTime time;
    time.year = 2026, time.month = 12, time.day = 17, time.hour = 23, time.minute = 19;
    // The seconds are cut off and not rounded: 59 of them still give 23:19.
    time.second = 59;
    time.offsetSeconds = c.offsetSeconds;
    time.zone = c.zone;
    EXPECT_EQ(pictureDateText(time), c.text) << c.zone;
  }
}

// A rect of a board: where it is, its class and, on the page, its tooltip.
struct DrawnCell {
  int x, y, width, height;
  std::string cssClass;
  std::string tooltip;  // empty in the SVG file

  // The borders count as inside, so a point on the edge between two touching cells would be in
  // both. The marks looked up with it are given by their centres, which lie within a cell.
  bool holds(double px, double py) const {
    return px >= x && px <= x + width && py >= y && py <= y + height;
  }
};

// A ring over a cell: a lookup that tested a scope claim; filled when it got another answer.
struct Ring {
  int x, y;
  bool filled;
};

// The cells stand in drawing order, so where two overlap the later one is on top. The crosses and
// rings are those of this board alone.
struct DrawnBoard {
  std::string id;
  std::vector<DrawnCell> cells;
  std::vector<std::pair<double, double>> crosses;  // the centre of each
  std::vector<Ring> rings;
};

// The boards of a document in document order: each group of cells ("cells", "cells-D-R" or
// "cells-D-compare") with the crosses and rings drawn over it.
std::vector<DrawnBoard> boardsOf(const std::string& document) {
  static const std::regex group(R"re(<g id="(cells[^"]*)" shape-rendering="crispEdges">)re");
  // Accepts a rectangle with or without a tooltip, so one expression serves the SVG file, where
  // the last group stays empty, and the page. The class is taken as it stands, which lets in those
  // of the comparison board.
  static const std::regex rect(
      R"re(<rect x="(\d+)" y="(\d+)" width="(\d+)" height="(\d+)" class="([^"]+)")re"
      R"re((?:/>|><title>([^<]*)</title></rect>))re");
  static const std::regex line(
      R"re(<line x1="(\d+)" y1="(\d+)" x2="(\d+)" y2="(\d+)" stroke="#000000")re");
  static const std::regex circle(
      R"re(<circle cx="(\d+)" cy="(\d+)" r="\d+" stroke="(#[0-9a-f]{6})" stroke-width="1.5" )re"
      R"re(fill="([^"]+)"/>)re");
  std::vector<DrawnBoard> boards;
  for (auto it = std::sregex_iterator(document.begin(), document.end(), group);
       it != std::sregex_iterator(); ++it) {
    DrawnBoard board;
    board.id = (*it)[1];
    const size_t begin = static_cast<size_t>(it->position(0));
    const size_t end = document.find("</g>", begin);
    const std::string cells = document.substr(begin, end - begin);
    for (auto r = std::sregex_iterator(cells.begin(), cells.end(), rect);
         r != std::sregex_iterator(); ++r) {
      const std::smatch& m = *r;
      board.cells.push_back(
          {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), m[5], m[6]});
    }
    // The crosses and rings that follow the cells, before the next board.
    const size_t claims = document.find("<g class=\"claims\"", end);
    const size_t nextBoard = document.find("<g id=\"cells", end);
    // A group of marks belongs to this board only if it starts before the next board does. A
    // search without a result gives the largest position, so no marks at all makes this false, and
    // marks on the last board, which has no next one, make it true.
    if (claims < nextBoard) {
      const std::string marks = document.substr(claims, document.find("</g>", claims) - claims);
      for (auto l = std::sregex_iterator(marks.begin(), marks.end(), line);
           l != std::sregex_iterator(); ++l) {
        const double x1 = std::stod((*l)[1]), y1 = std::stod((*l)[2]);
        const double x2 = std::stod((*l)[3]), y2 = std::stod((*l)[4]);
        // A cross is two lines, one running right and one running left. Only the line that runs
        // right is taken, so each cross gives one centre, the middle of that line.
        if (x1 < x2) board.crosses.push_back({(x1 + x2) / 2, (y1 + y2) / 2});
      }
      for (auto c = std::sregex_iterator(marks.begin(), marks.end(), circle);
           c != std::sregex_iterator(); ++c) {
        board.rings.push_back({std::stoi((*c)[1]), std::stoi((*c)[2]), (*c)[4] != "none"});
      }
    }
    boards.push_back(std::move(board));
  }
  return boards;
}

// The first line of a tooltip: the subnet a cell stands for.
std::string subnetOf(const DrawnCell& cell) {
  return cell.tooltip.substr(0, cell.tooltip.find('\n'));
}

// The cell of a board whose tooltip names `subnet`; the last one drawn when several do.
const DrawnCell* cellNamed(const DrawnBoard& board, const std::string& subnet) {
  // Goes on to the end of the board, so the cell on top is found. The pointer leads into the
  // board's own list and is good only as long as the board is unchanged; it is null when no
  // tooltip names the subnet, as in the SVG file.
  const DrawnCell* found = nullptr;
  for (const DrawnCell& cell : board.cells) {
    if (subnetOf(cell) == subnet) found = &cell;
  }
  return found;
}

TEST(PictureBoardsTest, OneBoardPerResolverSideBySideAndOneComparingThem) {
  const Grid grid = *gridOfText("10.0.0.0/20/24");  // 16 cells, 4 x 4
  const std::vector<std::string> names = {"udp://192.0.2.1:53", "https://192.0.2.2/dns-query",
                                          "tls://192.0.2.3:853"};
  struct Case {
    const char* name;
    size_t resolvers;
    std::vector<std::string> ids;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"one resolver: the board of today", 1, {"cells"}, {}},
      {"two resolvers",
       2,
       {"cells-1-1", "cells-1-2", "cells-1-compare"},
       {"[1] udp://192.0.2.1:53", "[2] https://192.0.2.2/dns-query",
        "comparison of the resolvers"}},
      {"three resolvers",
       3,
       {"cells-1-1", "cells-1-2", "cells-1-3", "cells-1-compare"},
       {"[1] udp://192.0.2.1:53", "[2] https://192.0.2.2/dns-query", "[3] tls://192.0.2.3:853",
        "comparison of the resolvers"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> resolvers(names.begin(), names.begin() + c.resolvers);
    const std::vector<MapRecord> records = runOf(grid, 16, resolvers, [](size_t i, size_t r) {
      // In every fourth cell each resolver gets its own address, and in the others they agree, so
      // that the comparison board has both kinds of cell.
      return std::vector<std::string>{"192.0.2." + std::to_string(i % 4 == 0 ? r : 9)};
    });
    const PictureInfo info{"www.example.test", "A", "", "d", &grid, false, {}, resolvers};
    for (const std::string& document : {renderSvg(records, info), renderHtml(records, info)}) {
      const std::vector<DrawnBoard> boards = boardsOf(document);
      std::vector<std::string> ids;
      for (const DrawnBoard& board : boards) ids.push_back(board.id);
      // Fixes the number and the order of the boards together. It stops the test if they are
      // wrong, since the labels below are matched with the boards by their place.
      ASSERT_EQ(ids, c.ids);
      // Every board has the first board's cells, moved right past the board before it.
      const std::vector<DrawnCell>& first = boards.front().cells;
      ASSERT_EQ(first.size(), 16u);
      int previousRight = 0;
      for (const DrawnBoard& board : boards) {
        SCOPED_TRACE(board.id);
        ASSERT_EQ(board.cells.size(), first.size());
        // One shift is taken from the first cell and demanded of the rest, so a board may move
        // sideways but its layout may not change, and it stays on the same height.
        const int shift = board.cells[0].x - first[0].x;
        for (size_t i = 0; i < first.size(); ++i) {
          EXPECT_EQ(board.cells[i].x, first[i].x + shift);
          EXPECT_EQ(board.cells[i].y, first[i].y);
        }
        // Past the board before it and its row labels (11 characters of 5.4 pixels).
        EXPECT_GT(board.cells[0].x, previousRight + 60);
        previousRight = board.cells.back().x + board.cells.back().width;
        const bool html = document.rfind("<!DOCTYPE", 0) == 0;
        for (const DrawnCell& cell : board.cells) EXPECT_EQ(cell.tooltip.empty(), !html);
      }
      // Each board's label stands over its first column.
      for (size_t b = 0; b < c.labels.size(); ++b) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            document, m,
            std::regex("<text x=\"(\\d+)\" y=\"(\\d+)\" font-weight=\"bold\">" +
                       std::regex_replace(c.labels[b], std::regex(R"([.\[\]/])"), R"(\$&)") +
                       "</text>")))
            << c.labels[b];
        EXPECT_EQ(std::stoi(m[1]), boards[b].cells[0].x);
        EXPECT_LT(std::stoi(m[2]) + 20, boards[b].cells[0].y) << "over the column labels";
      }
      // A single resolver is named in the title, so its board must not carry a number.
      if (c.labels.empty()) {
        EXPECT_EQ(document.find(">[1] "), std::string::npos);
      }
    }
  }
}

TEST(PictureBoardsTest, TheComparisonBoardClassesEachCell) {
  // Each case is one cell of a grid of /24s asked from three resolvers.
  struct Reply {
    std::vector<std::string> answers;
    std::optional<std::string> rcode = "NOERROR";
    std::optional<EcsEcho> ecs = EcsEcho::kEchoed;
    int scope = 24;
    bool inferred = false;
    bool gathered = true;
  };
  const Reply a{{"192.0.2.1"}};
  const Reply b{{"192.0.2.2"}};
  const Reply c{{"192.0.2.3"}};
  const Reply ab{{"192.0.2.1", "192.0.2.2"}};
  const Reply ba{{"192.0.2.2", "192.0.2.1"}};
  const Reply nodata{{}};
  const Reply nxdomain{{}, "NXDOMAIN"};
  const Reply silent{{}, std::nullopt, std::nullopt};
  Reply aAbsent = a;
  aAbsent.ecs = EcsEcho::kAbsent;
  Reply bAbsent = b;
  bAbsent.ecs = EcsEcho::kAbsent;
  Reply aWider = a;
  aWider.scope = 16;
  Reply aInferred = a;
  aInferred.inferred = true;
  // An inferred record was not asked, so it carries no echo. The comparison then has nothing to
  // hold against the other two.
  aInferred.ecs.reset();
  Reply missing = a;
  missing.gathered = false;
  Reply aRefused = a;
  aRefused.rcode = "REFUSED";
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string cssClass;  // empty: no cell
  };
  // The class counts the distinct answer sets, where a set takes in the rcode: the same address
  // under NOERROR and REFUSED gives "diff2". The ending "-echo" is added when the echo or its
  // scope differs, whether or not the answers agree. A missing reply makes the cell "fail"
  // whatever the others got, and a missing record leaves the cell out.
  const Case cases[] = {
      {"the same addresses", {a, a, a}, "same"},
      {"the same addresses in another order", {ab, ba, ab}, "same"},
      {"the same rcode without addresses", {nxdomain, nxdomain, nxdomain}, "same"},
      {"two sets", {a, a, b}, "diff2"},
      {"three sets", {a, b, c}, "diff3"},
      {"NXDOMAIN against NODATA", {nxdomain, nodata, nodata}, "diff2"},
      {"the same addresses under another rcode", {a, aRefused, a}, "diff2"},
      {"one without a reply", {a, silent, a}, "fail"},
      {"none with a reply", {silent, silent, silent}, "fail"},
      {"no echo from one", {a, aAbsent, a}, "same-echo"},
      {"another scope from one", {a, aWider, a}, "same-echo"},
      {"sets and echoes differ", {a, bAbsent, a}, "diff2-echo"},
      {"an inferred record has no echo to compare", {a, aInferred, a}, "same"},
      {"not gathered from one resolver", {a, missing, a}, ""},
  };
  const Grid grid = *gridOfText("10.0.0.0/20/24");
  const std::vector<std::string> resolvers = {"udp://192.0.2.1:53", "udp://192.0.2.2:53",
                                              "udp://192.0.2.3:53"};
  std::vector<MapRecord> records;
  // Case i is cell i of the grid. The grid has 16 cells, so there is room for the 14 cases and two
  // more.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string subnet = grid.at(i).text();
    for (size_t r = 0; r < resolvers.size(); ++r) {
      const Reply& given = cases[i].replies[r];
      if (!given.gathered) continue;
      MapRecord record =
          given.rcode ? reply(subnet, given.answers, *given.rcode) : failure(subnet, "timed out");
      record.ecs = given.ecs;
      record.scope = given.rcode ? std::optional<int>(given.scope) : std::nullopt;
      if (given.ecs == EcsEcho::kEchoed) {
        record.echo = subnet + "/" + std::to_string(given.scope);
      }
      if (given.inferred) record = inferredFrom(record, "10.0.0.0/16");
      records.push_back(from(record, "www.example.test", resolvers[r]));
    }
  }
  const PictureInfo info{"www.example.test", "A", "", "d", &grid, false, {}, resolvers};
  const std::vector<DrawnBoard> boards = boardsOf(renderHtml(records, info));
  ASSERT_EQ(boards.size(), 4u);
  const DrawnBoard& comparison = boards.back();
  ASSERT_EQ(comparison.id, "cells-1-compare");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const DrawnCell* cell = cellNamed(comparison, grid.at(i).text());
    if (cases[i].cssClass.empty()) {
      EXPECT_EQ(cell, nullptr);
      continue;
    }
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->cssClass, cases[i].cssClass);
  }
  // The tooltip says what each resolver got.
  const DrawnCell* threeSets = cellNamed(comparison, grid.at(4).text());
  ASSERT_NE(threeSets, nullptr);
  EXPECT_EQ(threeSets->tooltip,
            "10.0.4.0/24\n3 answer sets\n[1] 192.0.2.1 (echo echoed 10.0.4.0/24/24)\n"
            "[2] 192.0.2.2 (echo echoed 10.0.4.0/24/24)\n[3] 192.0.2.3 (echo echoed "
            "10.0.4.0/24/24)");
}

TEST(PictureBoardsTest, EachPairOfResolversIsSummed) {
  const Grid grid = *gridOfText("10.0.0.0/22/24");
  const std::vector<std::string> resolvers = {"udp://192.0.2.1:53", "udp://192.0.2.2:53",
                                              "udp://192.0.2.3:53"};
  // Per cell, what each resolver got: an address, "-" no reply, "nx" NXDOMAIN, "" no record.
  const std::vector<std::vector<std::string>> got = {{"192.0.2.1", "192.0.2.1", "192.0.2.1"},
                                                     {"192.0.2.1", "192.0.2.2", "192.0.2.1"},
                                                     {"192.0.2.1", "-", "192.0.2.1"},
                                                     {"192.0.2.1", "192.0.2.1", ""},
                                                     {"nx", "", "nx"}};
  std::vector<MapRecord> records;
  for (size_t cell = 0; cell < got.size(); ++cell) {
    // The fifth row has no cell in the grid of four /24s and gets a subnet outside it. The sums
    // are made over the records, so it counts like the others.
    const std::string subnet = cell < grid.size() ? grid.at(cell).text() : "10.0.9.0/24";
    for (size_t r = 0; r < resolvers.size(); ++r) {
      const std::string& what = got[cell][r];
      if (what.empty()) continue;
      MapRecord record = what == "-"    ? failure(subnet, "timed out")
                         : what == "nx" ? reply(subnet, {}, "NXDOMAIN")
                                        : reply(subnet, {what});
      records.push_back(from(record, "www.example.test", resolvers[r]));
    }
  }
  const PictureRecords grouped = groupRecords(records, {}, resolvers);
  ASSERT_EQ(grouped.domains.size(), 1u);
  ASSERT_EQ(grouped.domains[0].subnets.size(), got.size());
  struct Expected {
    size_t first, second, compared, agreeing, differing, withoutReply;
  };
  // Resolvers 1 and 2 agree in the first and fourth rows and differ in the second, so 3 are
  // compared. The third, where one did not answer, is counted only as without a reply. The fifth,
  // where one has no record, is not counted at all. Two NXDOMAIN replies agree, which gives
  // resolvers 1 and 3 their fourth agreement.
  const Expected expected[] = {{0, 1, 3, 2, 1, 1}, {0, 2, 4, 4, 0, 0}, {1, 2, 2, 1, 1, 1}};
  const std::vector<PairSummary> pairs = pairSummaries(records, grouped.domains[0]);
  ASSERT_EQ(pairs.size(), std::size(expected));
  for (size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pairs[i].first, expected[i].first);
    EXPECT_EQ(pairs[i].second, expected[i].second);
    EXPECT_EQ(pairs[i].compared, expected[i].compared);
    EXPECT_EQ(pairs[i].agreeing, expected[i].agreeing);
    EXPECT_EQ(pairs[i].differing, expected[i].differing);
    EXPECT_EQ(pairs[i].withoutReply, expected[i].withoutReply);
  }
  // Shown in the SVG's legend and in the page's table.
  const PictureInfo info{"www.example.test", "A", "", "d", nullptr, false, {}, resolvers};
  EXPECT_NE(renderSvg(records, info)
                .find(">[1] and [2]: 3 subnets compared, 2 agree, 1 differ, 1 without a "
                      "reply</text>"),
            std::string::npos);
  EXPECT_NE(renderHtml(records, info)
                .find("<tr><td>[2] udp://192.0.2.2:53 and [3] udp://192.0.2.3:53</td><td "
                      "class=\"subnets\">2</td><td class=\"subnets\">1</td><td "
                      "class=\"subnets\">1</td><td class=\"subnets\">1</td></tr>"),
            std::string::npos);
}

TEST(PictureClaimsTest, CrossesLieExactlyOnTheCellsOfBrokenClaims) {
  // Four /22 claims over a 4 x 4 board of /24s, from cells 0, 4, 8 and 12; each claim's other
  // cells are inferred from it or asked to test it.
  const Grid grid = *gridOfText("10.0.0.0/20/24");
  auto run = [&](const std::string& resolver, bool agreeing) {
    std::vector<MapRecord> records;
    for (size_t i = 0; i < 16; ++i) {
      // Whole division finds the first cell of each group of four: for cell 10 it is 10 / 4 * 4 =
      // 8.
      const std::string covering = grid.at(i / 4 * 4).text();
      MapRecord record = reply(grid.at(i).text(), {"192.0.2.1"});
      record.scope = 22;
      if (i % 4 == 1 || i % 4 == 2) record = inferredFrom(record, covering);
      // Cell 3 agrees; cells 5, 9 and 10 test their claims and, unless agreeing, break them.
      if (i == 3) record = checkOf(record, covering, true);
      // Cells 9 and 10 both test the claim from cell 8. When they break it there are two filled
      // rings but a single cross, because a cross marks the claim and not the lookup.
      if (i == 5 || i == 9 || i == 10) {
        record = checkOf(record, covering, agreeing);
        if (!agreeing) record.answers = {"192.0.2.99"};
      }
      // Cell 13 breaks the claim of a subnet that has no cell.
      if (i == 13) record = checkOf(record, "10.0.99.0/24", agreeing);
      records.push_back(from(record, "www.example.test", resolver));
    }
    return records;
  };
  struct Case {
    const char* name;
    std::vector<MapRecord> records;
    std::vector<std::string> resolvers;
    // Per board, the subnets crossed, and those ringed (a trailing "*" when filled).
    std::vector<std::vector<std::string>> crossed;
    std::vector<std::vector<std::string>> ringed;
    std::vector<std::string> texts;
    size_t broken;       // claims broken, the one of 10.0.99.0/24, which has no cell, among them
    std::string tested;  // how many claims the checks tested
  };
  // One resolver's whole run follows the other's here, instead of taking turns subnet by subnet.
  // The boards must come out right from this order too.
  std::vector<MapRecord> both = run("udp://192.0.2.1:53", true);
  const std::vector<MapRecord> breaking = run("udp://192.0.2.2:53", false);
  both.insert(both.end(), breaking.begin(), breaking.end());
  const Case cases[] = {
      {"one resolver",
       run("udp://192.0.2.2:53", false),
       {"udp://192.0.2.2:53"},
       {{"10.0.4.0/24", "10.0.8.0/24"}},
       {{"10.0.3.0/24", "10.0.5.0/24*", "10.0.9.0/24*", "10.0.10.0/24*", "10.0.13.0/24*"}},
       {"lookups testing a scope claim, ringed; filled: 4 got another answer"},
       3,
       "4 scope claims"},
      {"one resolver whose claims hold",
       run("udp://192.0.2.1:53", true),
       {"udp://192.0.2.1:53"},
       {{}},
       {{"10.0.3.0/24", "10.0.5.0/24", "10.0.9.0/24", "10.0.10.0/24", "10.0.13.0/24"}},
       {"lookups testing a scope claim, ringed; filled: 0 got another answer"},
       0,
       "4 scope claims"},
      {"two resolvers, the second breaking its claims",
       both,
       {"udp://192.0.2.1:53", "udp://192.0.2.2:53"},
       {{}, {"10.0.4.0/24", "10.0.8.0/24"}, {}},
       {{"10.0.3.0/24", "10.0.5.0/24", "10.0.9.0/24", "10.0.10.0/24", "10.0.13.0/24"},
        {"10.0.3.0/24", "10.0.5.0/24*", "10.0.9.0/24*", "10.0.10.0/24*", "10.0.13.0/24*"},
        {}},
       {"lookups testing a scope claim, ringed; filled: 4 got another answer"},
       3,
       "8 scope claims"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PictureInfo info{"www.example.test", "A", "", "d", &grid, false, {}, c.resolvers};
    const std::string html = renderHtml(c.records, info);
    const std::vector<DrawnBoard> boards = boardsOf(html);
    ASSERT_EQ(boards.size(), c.crossed.size());
    for (size_t b = 0; b < boards.size(); ++b) {
      SCOPED_TRACE(boards[b].id);
      std::set<std::string> crossed;
      for (const auto& [x, y] : boards[b].crosses) {
        for (const DrawnCell& cell : boards[b].cells) {
          if (cell.holds(x, y)) crossed.insert(subnetOf(cell));
        }
      }
      // Compares the plain number of crosses as well as the set of cells, since a set would hide a
      // cell that is crossed twice.
      EXPECT_EQ(boards[b].crosses.size(), c.crossed[b].size());
      EXPECT_EQ(crossed, std::set<std::string>(c.crossed[b].begin(), c.crossed[b].end()));
      std::set<std::string> ringed;
      for (const Ring& ring : boards[b].rings) {
        for (const DrawnCell& cell : boards[b].cells) {
          if (cell.holds(ring.x, ring.y)) ringed.insert(subnetOf(cell) + (ring.filled ? "*" : ""));
        }
      }
      EXPECT_EQ(ringed, std::set<std::string>(c.ringed[b].begin(), c.ringed[b].end()));
    }
    const std::string svg = renderSvg(c.records, info);
    for (const std::string& text : c.texts) {
      EXPECT_NE(svg.find(">" + text + "</text>"), std::string::npos) << text;
    }
    // Broken claims counted in the legend.
    EXPECT_TRUE(std::regex_search(svg, std::regex(">" + std::to_string(c.broken) +
                                                  "</text>\n<text x=\"\\d+\" y=\"\\d+\">of " +
                                                  c.tested + " tested, broken \\(crossed\\)")));
    EXPECT_NE(html.find("<table class=\"claims\">"), std::string::npos);
  }
}

TEST(PictureMosaicTest, RefinedChildrenLieOnThePartsTheirAddressesPick) {
  // Four /16s, 2 x 2 cells of 31 pixels. The first is refined into /18s, one of which is
  // refined again into /20s; the second into 4,096 /28s, finer than its pixels.
  const Grid grid = *gridOfText("10.0.0.0/14/16");
  const std::string a = "192.0.2.1", b = "192.0.2.2", c = "192.0.2.3", d = "192.0.2.4";
  std::vector<MapRecord> records = {
      reply("10.0.0.0/16", {d}),
      refinedIn("10.0.0.0/16", "10.0.0.0/18", {a}),
      refinedIn("10.0.0.0/16", "10.0.64.0/18", {b}),
      refinedIn("10.0.64.0/18", "10.0.64.0/20", {c}),
      refinedIn("10.0.64.0/18", "10.0.80.0/20", {a}),
      refinedIn("10.0.64.0/18", "10.0.96.0/20", {b}),
      refinedIn("10.0.64.0/18", "10.0.112.0/20", {d}),
      refinedIn("10.0.0.0/16", "10.0.128.0/18", {c}),
      refinedIn("10.0.0.0/16", "10.0.192.0/18", {a}),
      reply("10.1.0.0/16", {d}),
  };
  // In each /24 of 10.1.0.0/16 the first 10 /28s get a and the other 6 b, but in the first
  // /24 only 5 get a.
  const std::vector<std::string> finest = splitSubnets("10.1.0.0/16", 12);
  for (size_t i = 0; i < finest.size(); ++i) {
    // With 10 of 16 addresses blocks on one answer it has the majority in a /24. In the first /24,
    // where i is below 16, it has 5 against 11, so that one part must be drawn in the other
    // answer.
    records.push_back(refinedIn("10.1.0.0/16", finest[i], {i % 16 < (i < 16 ? 5u : 10u) ? a : b}));
  }
  records.push_back(reply("10.2.0.0/16", {a}));
  records.push_back(reply("10.3.0.0/16", {b}));

  const PictureInfo info{"www.example.test", "A", "r", "d", &grid};
  const std::vector<DrawnBoard> boards = boardsOf(renderHtml(records, info));
  ASSERT_EQ(boards.size(), 1u);
  const DrawnBoard& board = boards[0];
  const DrawnCell* first = cellNamed(board, "10.0.0.0/16");
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->width, 31);
  // Four /18s and four /20s: the subnets refined a second time count for the cell as well.
  EXPECT_NE(first->tooltip.find("\nrefined into 8 finer subnets"), std::string::npos);
  // The classes of the answer sets, from the plain cells.
  const std::string classA = cellNamed(board, "10.2.0.0/16")->cssClass;
  const std::string classB = cellNamed(board, "10.3.0.0/16")->cssClass;
  const std::string classD = first->cssClass;
  ASSERT_NE(classA, classB);

  struct Tile {
    const char* subnet;
    int x, y, width, height;  // from the cell's corner
    std::string cssClass;
  };
  // The first bit past the prefix picks the left or right half, the second the top or bottom
  // half, and so on: /18s are quarters, /20s sixteenths, the /20s of 10.0.64.0/18 inside its
  // bottom left quarter.
  const Tile tiles[] = {
      {"10.0.0.0/18", 0, 0, 15, 15, classA}, {"10.0.64.0/18", 0, 15, 15, 16, classB},
      {"10.0.128.0/18", 15, 0, 16, 15, ""},  {"10.0.192.0/18", 15, 15, 16, 16, classA},
      {"10.0.64.0/20", 0, 15, 7, 8, ""},     {"10.0.80.0/20", 0, 23, 7, 8, classA},
      {"10.0.96.0/20", 7, 15, 8, 8, classB}, {"10.0.112.0/20", 7, 23, 8, 8, classD},
  };
  std::vector<std::string> drawn;
  for (const DrawnCell& cell : board.cells) drawn.push_back(subnetOf(cell));
  for (const Tile& tile : tiles) {
    SCOPED_TRACE(tile.subnet);
    const DrawnCell* cell = cellNamed(board, tile.subnet);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->x - first->x, tile.x);
    EXPECT_EQ(cell->y - first->y, tile.y);
    EXPECT_EQ(cell->width, tile.width);
    EXPECT_EQ(cell->height, tile.height);
    if (!tile.cssClass.empty()) {
      EXPECT_EQ(cell->cssClass, tile.cssClass);
    }
  }
  // Drawn after the subnets they lie in, which they cover.
  const auto at = [&](const char* subnet) {
    return std::find(drawn.begin(), drawn.end(), subnet) - drawn.begin();
  };
  // Order is what makes the finer subnets visible: a coarser one drawn later would cover them.
  EXPECT_LT(at("10.0.64.0/18"), at("10.0.64.0/20"));
  EXPECT_LT(at("10.0.0.0/16"), at("10.0.0.0/18"));
  EXPECT_NE(cellNamed(board, "10.0.96.0/20")->tooltip.find("\nrefined in 10.0.64.0/18"),
            std::string::npos);

  // 10.1.0.0/16 is drawn to 8 bits past its prefix, 16 x 16 parts of a pixel or two: 256
  // parts of 16 /28s, each in the set most of its addresses got, its tooltip naming the /28s in
  // it.
  const DrawnCell* second = cellNamed(board, "10.1.0.0/16");
  ASSERT_NE(second, nullptr);
  std::vector<const DrawnCell*> parts;
  for (const DrawnCell& cell : board.cells) {
    // Recognises the joined parts by their tooltip. Each stands for 4096 / 256 = 16 of the /28s,
    // while the finer subnets of the first cell are drawn one by one and do not match.
    if (cell.tooltip.find("\n16 finer subnets, drawn in the answer most of its addresses got:\n") !=
        std::string::npos) {
      parts.push_back(&cell);
    }
  }
  ASSERT_EQ(parts.size(), 256u);
  std::set<std::pair<int, int>> corners;
  for (const DrawnCell* part : parts) {
    SCOPED_TRACE(part->tooltip.substr(0, 40));
    EXPECT_TRUE(part->x >= second->x && part->x + part->width <= second->x + 31 &&
                part->y >= second->y && part->y + part->height <= second->y + 31);
    // Sixteen columns in 31 pixels make parts of 1 or 2 pixels, so none vanishes.
    EXPECT_TRUE(part->width == 1 || part->width == 2);
    corners.insert({part->x, part->y});
    const bool firstPart = subnetOf(*part) == "10.1.0.0/24";
    EXPECT_EQ(part->cssClass, firstPart ? classB : classA);
    // The bits of the first /24 past the /16 are all 0, which picks left and top at each step and
    // ends in the cell's own corner.
    if (firstPart) {
      EXPECT_EQ(part->x, second->x);
      EXPECT_EQ(part->y, second->y);
      EXPECT_NE(part->tooltip.find("\n10.1.0.0/28: 192.0.2.1\n"), std::string::npos);
    }
  }
  EXPECT_EQ(corners.size(), 256u) << "two parts on one place";
}

TEST(PictureMosaicTest, ACellIsDrawnToTheBitsItsPixelsAllow) {
  // Each halving of both sides uses two bits, and it goes on while the parts keep at least one
  // pixel. A side of 31 allows four halvings, as 2^4 = 16 fits into it and 32 does not, so the
  // depth is 8; at 15 only three fit, which gives 6.
  const std::pair<int, int> cases[] = {{1, 0}, {2, 2},  {3, 2},  {4, 4},  {7, 4},
                                       {8, 6}, {15, 6}, {16, 8}, {23, 8}, {31, 8}};
  for (const auto& [side, depth] : cases) EXPECT_EQ(mosaicDepth(side), depth) << side;
}

TEST(PictureModelTest, RefinedRecordsJoinTheCellTheirParentLiesIn) {
  const std::vector<std::string> resolvers = {"udp://192.0.2.2:53", "udp://192.0.2.1:53"};
  // Records in run order, but the first resolver given is the second to appear.
  const std::vector<MapRecord> records = {
      from(reply("10.0.0.0/24", {"192.0.2.1"}), "www.example.test", resolvers[1]),
      from(refinedIn("10.0.0.0/24", "10.0.0.0/25", {"192.0.2.1"}), "www.example.test",
           resolvers[1]),
      from(refinedIn("10.0.0.0/25", "10.0.0.0/26", {"192.0.2.1"}), "www.example.test",
           resolvers[1]),
      from(reply("10.0.0.0/24", {"192.0.2.1"}), "www.example.test", resolvers[0]),
      from(reply("10.0.1.0/24", {"192.0.2.1"}), "www.example.test", resolvers[1]),
      // A parent no record names: the resolver's last grid cell.
      from(refinedIn("10.0.1.128/25", "10.0.1.128/26", {"192.0.2.1"}), "www.example.test",
           resolvers[1]),
      from(reply("10.0.1.0/24", {"192.0.2.1"}), "www.example.test", resolvers[0]),
      from(reply("10.0.0.0/24", {"192.0.2.1"}), "other.example.test", resolvers[0]),
  };
  const PictureRecords grouped = groupRecords(records, {}, resolvers);
  EXPECT_EQ(grouped.resolvers, resolvers);
  // The numbers are places in the list of resolvers as given, not in order of appearance, so the
  // first record has 1.
  EXPECT_EQ(grouped.resolverOf, (std::vector<size_t>{1, 1, 1, 0, 1, 1, 0, 0}));
  ASSERT_EQ(grouped.domains.size(), 2u);
  const DomainRecords& domain = grouped.domains[0];
  EXPECT_EQ(domain.domain, "www.example.test");
  EXPECT_EQ(domain.subnets, (std::vector<std::string>{"10.0.0.0/24", "10.0.1.0/24"}));
  EXPECT_EQ(domain.records, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(domain.refinedCells, 2u);
  const auto& second = domain.resolvers[1].cells;
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].record, 0u);
  // The /26 names the /25 as its parent, and that names the /24. Both end in the list of the /24's
  // cell, which is flat however deep the refinement goes.
  EXPECT_EQ(second[0].refined, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(second[1].record, 4u);
  // No record is the /25 this one names, so it goes with the cell its resolver had last, that of
  // record 4.
  EXPECT_EQ(second[1].refined, std::vector<size_t>{5});
  const auto& first = domain.resolvers[0].cells;
  EXPECT_EQ(first[0].record, 3u);
  EXPECT_EQ(first[1].record, 6u);
  EXPECT_TRUE(first[0].refined.empty());
  // A resolver that has no record for a domain still gets a cell for each of the domain's subnets,
  // with no record in it, so the cells of two resolvers can be compared by index.
  EXPECT_EQ(grouped.domains[1].resolvers[1].cells.size(), 1u);
  EXPECT_FALSE(grouped.domains[1].resolvers[1].cells[0].record.has_value());
}

TEST(PictureModelTest, ADomainOrResolverGivenTwiceHasItsRecordsInTwoPlaces) {
  // Two passes over the same domain, each asking two /24s of the same resolver twice.
  const std::vector<std::string> domains = {"www.example.test", "www.example.test"};
  const std::vector<std::string> resolvers = {"udp://192.0.2.1:53", "udp://192.0.2.1:53"};
  std::vector<MapRecord> records;
  for (size_t pass = 0; pass < 2; ++pass) {
    for (const char* subnet : {"10.0.0.0/24", "10.0.1.0/24"}) {
      for (size_t r = 0; r < 2; ++r) {
        records.push_back(from(reply(subnet, {"192.0.2." + std::to_string(pass * 2 + r)}),
                               domains[pass], resolvers[r]));
      }
    }
    records.push_back(
        from(refinedIn("10.0.1.0/24", "10.0.1.0/25", {"192.0.2.9"}), domains[pass], resolvers[1]));
  }
  const PictureRecords grouped = groupRecords(records, domains, resolvers);
  EXPECT_EQ(grouped.resolvers, resolvers);
  // The name is the same throughout, so a repeated subnet is what shows the second place: the
  // first record of a subnet goes to 0 and the next to 1. The refined record stays with the place
  // just filled, 1, and then the second pass starts at 0 again.
  EXPECT_EQ(grouped.resolverOf, (std::vector<size_t>{0, 1, 0, 1, 1, 0, 1, 0, 1, 1}));
  ASSERT_EQ(grouped.domains.size(), 2u);
  for (size_t pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const DomainRecords& domain = grouped.domains[pass];
    EXPECT_EQ(domain.records.size(), 5u);
    EXPECT_EQ(domain.refinedCells, 1u);
    for (size_t r = 0; r < 2; ++r) {
      ASSERT_EQ(domain.resolvers[r].cells.size(), 2u);
      for (size_t cell = 0; cell < 2; ++cell) {
        // A pass writes five records: two for the first subnet, two for the second and the refined
        // one. The record of the second subnet from the second place in pass 1 is thus 5 + 2 + 1 =
        // 8, and its refined one is 9.
        EXPECT_EQ(domain.resolvers[r].cells[cell].record, pass * 5 + cell * 2 + r);
      }
    }
    EXPECT_EQ(domain.resolvers[1].cells[1].refined, std::vector<size_t>{pass * 5 + 4});
  }
}

TEST(PictureDomainsTest, ARowOfBoardsPerDomainInTheOrderGiven) {
  const Grid grid = *gridOfText("10.0.0.0/22/24");
  const std::vector<std::string> domains = {"b.example.test", "a.example.test", "c.example.test"};
  struct Case {
    const char* name;
    std::vector<std::string> resolvers;
    size_t boardsPerRow;
  };
  // Two resolvers make three boards in a row, their own and the one comparing them.
  const Case cases[] = {{"one resolver", {"udp://192.0.2.1:53"}, 1},
                        {"two resolvers", {"udp://192.0.2.1:53", "udp://192.0.2.2:53"}, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // b's cells get 192.0.2.1 or .2, a's 2001:db8::1; c was not reached.
    std::vector<MapRecord> records = runOf(
        grid, 4, c.resolvers,
        [](size_t i, size_t) {
          return std::vector<std::string>{"192.0.2." + std::to_string(i % 2 + 1)};
        },
        domains[0]);
    for (MapRecord& record : runOf(
             grid, 4, c.resolvers,
             [](size_t, size_t) { return std::vector<std::string>{"2001:db8::1"}; }, domains[1])) {
      records.push_back(std::move(record));
    }
    // The domain field stays empty and the list names three, the last without records. Its row
    // must still be drawn, so the rows follow the list and not the records.
    const PictureInfo info{"", "A", "", "d", &grid, true, domains, c.resolvers};
    const std::string svg = renderSvg(records, info);
    EXPECT_NE(svg.find(">3 domains \xC2\xB7 A \xC2\xB7 "), std::string::npos);
    // The headings in the order given, each over its row of boards.
    std::vector<size_t> headings;
    for (const std::string& domain : domains) {
      headings.push_back(svg.find("font-weight=\"bold\">" + domain + "</text>"));
      ASSERT_NE(headings.back(), std::string::npos) << domain;
    }
    // The names are given out of alphabetical order, so headings sorted by name would fail here.
    EXPECT_TRUE(std::is_sorted(headings.begin(), headings.end()));
    const std::vector<DrawnBoard> boards = boardsOf(svg);
    ASSERT_EQ(boards.size(), 3 * c.boardsPerRow);
    for (size_t row = 0; row < 3; ++row) {
      // The first board of each row, found by skipping the boards of the rows above.
      const DrawnBoard& board = boards[row * c.boardsPerRow];
      SCOPED_TRACE(board.id);
      EXPECT_EQ(board.id, "cells-" + std::to_string(row + 1) + "-1");
      // Its heading before it, the next one after it.
      const size_t at = svg.find("<g id=\"" + board.id + "\"");
      EXPECT_GT(at, headings[row]);
      if (row + 1 < 3) {
        EXPECT_LT(at, headings[row + 1]);
      }
      // Each row has its own legend, below the one before.
      const std::string legend = row == 0 ? "legend" : "legend-" + std::to_string(row + 1);
      EXPECT_NE(svg.find("<g id=\"" + legend + "\""), std::string::npos);
    }
    // Rows go down the page; the unreached domain's boards are empty.
    EXPECT_LT(boards[0].cells[0].y, boards[c.boardsPerRow].cells[0].y);
    EXPECT_EQ(boards[0].cells.size(), 4u);
    EXPECT_TRUE(boards[2 * c.boardsPerRow].cells.empty());
    // The rows' legends list their own sets, and their cells' classes are theirs alone.
    EXPECT_EQ(boards[0].cells[0].cssClass, "c0");
    EXPECT_EQ(boards[0].cells[1].cssClass, "c1");
    EXPECT_EQ(boards[c.boardsPerRow].cells[0].cssClass, "c2");
    const size_t second = svg.find("<g id=\"legend-2\"");
    // The first place in the whole document must be the first one from the second legend on, so
    // the address is not listed in the first legend.
    EXPECT_EQ(svg.find(">2001:db8::1</text>"), svg.find(">2001:db8::1</text>", second));
    EXPECT_LT(svg.find(">192.0.2.1</text>"), second);

    // The page draws a row per SVG element, each followed by its tables.
    const std::string html = renderHtml(records, info);
    size_t elements = 0;
    for (size_t at = html.find("<svg "); at != std::string::npos; at = html.find("<svg ", at + 1)) {
      ++elements;
    }
    EXPECT_EQ(elements, 3u);
    // The order in the page is board, table, next board, next table, which keeps each table with
    // the drawing it explains.
    EXPECT_LT(html.find("<table id=\"legend\">"), html.find("<g id=\"cells-2-1\""));
    EXPECT_LT(html.find("<g id=\"cells-2-1\""), html.find("<table id=\"legend-2\">"));
    // Looking from the front and from the back finds the same place only when there is a single
    // one.
    EXPECT_EQ(html.find("<defs>"), html.rfind("<defs>")) << "one set of styles for the page";
  }
}

}  // namespace
}  // namespace tamsevo
