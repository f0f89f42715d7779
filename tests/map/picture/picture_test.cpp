// The map's picture: answer sets and their colours, the board's shape, escaping of network text,
// hatching of inferred cells, and the cells and tooltips of the SVG and HTML documents.
#include "tamsevo/map/picture/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/picture/markup_text.h"
#include "tamsevo/map/picture/picture_board.h"
#include "tamsevo/map/picture/picture_legend.h"
#include "tamsevo/map/picture_output.h"

namespace tamsevo {
namespace {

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

MapRecord failure(std::string subnet, std::string error) {
  MapRecord record;
  record.subnet = std::move(subnet);
  record.attempts = 3;
  record.error = std::move(error);
  return record;
}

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
    EXPECT_EQ(m[3], m[4]);
    cells.push_back(
        {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), m[5].str()[0], std::stoul(m[6])});
  }
  return cells;
}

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
  for (int i = 40; i > 0; --i) {
    singles.push_back(
        reply("10.0." + std::to_string(i) + ".0/24", {"192.0.2." + std::to_string(i)}));
  }
  // Past a dozen sets the first to appear keep colours of their own, the others share one.
  const Legend tied = buildLegend(singles);
  const size_t own = kOwnColourSets - 1;
  ASSERT_EQ(tied.entries.size(), own + 1);
  for (size_t i = 0; i < singles.size(); ++i) {
    if (i < own) {
      EXPECT_EQ(tied.entries[i].answers, singles[i].answers);
    }
    EXPECT_EQ(tied.entryOfRecord[i], std::min(i, own));
  }
  EXPECT_EQ(tied.entries[own].sets, singles.size() - own);
}

TEST(PictureLegendTest, ASetKeepsItsColourWhateverTheCountsAndOrder) {
  // The same three sets, once with A largest and once with C largest: the legend's order turns
  // round, the colours stay with the sets.
  auto records = [](int a, int b, int c) {
    std::vector<MapRecord> list;
    for (int i = 0; i < a; ++i) list.push_back(reply("10.0.0.0/24", {"192.0.2.1"}));
    for (int i = 0; i < b; ++i) list.push_back(reply("10.0.1.0/24", {"192.0.2.2", "192.0.2.3"}));
    for (int i = 0; i < c; ++i) list.push_back(reply("10.0.2.0/24", {"2001:db8::1"}));
    return list;
  };
  auto colourBySet = [](const Legend& legend) {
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
  std::reverse(reversedColours.begin(), reversedColours.end());
  EXPECT_EQ(colours, reversedColours);

  // Sets whose colours alone differ keep them in company: a new set in a later run moves no
  // other set's colour unless the two compete for one.
  std::vector<std::string> apart;
  std::set<std::string> aloneColours;
  for (int i = 0; apart.size() < 6 && i < 100; ++i) {
    const std::string key = "203.0.113." + std::to_string(i);
    if (aloneColours.insert(answerSetColours({key})[0]).second) apart.push_back(key);
  }
  ASSERT_EQ(apart.size(), 6u);
  const std::vector<std::string> together = answerSetColours(apart);
  for (size_t i = 0; i < apart.size(); ++i) {
    EXPECT_EQ(together[i], answerSetColours({apart[i]})[0]) << apart[i];
  }
}

TEST(PictureLegendTest, PaletteFirstThenDistinctHashedHues) {
  const auto& palette = answerPalette();
  const std::set<std::string> paletteColours(palette.begin(), palette.end());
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
    EXPECT_EQ(fromPalette, std::min(count, palette.size()));
    EXPECT_EQ(answerSetColours(keys), colours) << "colours differ between two runs";
  }
}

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
    fills.insert({entry.fill.colour, entry.fill.mark, entry.fill.markColour});
    if (entry.kind == AnswerKind::kAddresses) continue;
    // Greys, which no answer set is drawn in.
    const std::string& colour = entry.fill.colour;
    EXPECT_TRUE(colour.substr(1, 2) == colour.substr(3, 2) &&
                colour.substr(3, 2) == colour.substr(5))
        << colour;
  }
  EXPECT_EQ(fills.size(), legend.entries.size()) << "two entries are drawn alike";
  // The common rcodes keep their fills whatever else the map holds.
  for (const char* rcode : {"NOERROR", "NXDOMAIN", "SERVFAIL", "REFUSED"}) {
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
    records.back() = inferredFrom(records.back(), "10.0.0.0/8");
    records.push_back(failure("10.255.255.0/24", "timed out"));
    setOfRecord.push_back(c.sets);
    const Legend legend = buildLegend(records);
    EXPECT_EQ(legend.answerSets, c.sets + 1);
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
    const size_t noReply = c.ownEntries;  // ties keep the order of appearance
    EXPECT_EQ(legend.entries[noReply].kind, AnswerKind::kNoReply);

    if (c.grouped == 0) {
      EXPECT_EQ(legend.entries.back().kind, AnswerKind::kNoReply);
      continue;
    }
    const LegendEntry& others = legend.entries.back();
    EXPECT_EQ(others.kind, AnswerKind::kOtherSets);
    EXPECT_EQ(others.sets, c.grouped);
    EXPECT_EQ(others.subnets, c.grouped * (c.grouped + 1) / 2);
    EXPECT_EQ(others.inferred, 1u);
    EXPECT_EQ(others.fill.colour, otherSetsFill().colour);
    EXPECT_EQ(std::count(colours.begin(), colours.end(), others.fill.colour), 0);
    for (size_t i = 0; i < records.size(); ++i) {
      const size_t set = setOfRecord[i];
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
    ASSERT_EQ(board.rowLabels.size(), static_cast<size_t>(board.rows));
    ASSERT_EQ(board.columnLabels.size(), static_cast<size_t>(board.columns));
    if (board.rows > 0) {
      EXPECT_EQ(board.rowLabels.front(), c.firstRowLabel);
      EXPECT_EQ(board.rowLabels.back(), c.lastRowLabel);
      EXPECT_EQ(board.columnLabels.back(), c.lastColumnLabel);
    }
    ASSERT_EQ(board.places.size(), c.records.size());
    if (c.records.empty()) continue;
    EXPECT_EQ(board.places[c.probe].row, c.place.row);
    EXPECT_EQ(board.places[c.probe].column, c.place.column);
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
  const Document documents[] = {{"svg", renderSvg(records, info), "134567"},
                                {"html", renderHtml(records, info), "1234567"}};
  for (const Document& document : documents) {
    SCOPED_TRACE(document.name);
    EXPECT_EQ(document.text.find("<script"), std::string::npos);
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
  EXPECT_EQ(svg, renderSvg(records, info));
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
    EXPECT_NE(svg.find(".c" + std::to_string(i) + "{fill:" + legend.entries[i].fill.colour + "}"),
              std::string::npos);
  }

  const std::vector<Cell> cells = cellsOf(svg);
  ASSERT_EQ(cells.size(), records.size());
  std::set<std::pair<int, int>> corners;
  for (size_t i = 0; i < cells.size(); ++i) {
    EXPECT_EQ(cells[i].kind, 'c');
    EXPECT_EQ(cells[i].entry, legend.entryOfRecord[i]);
    corners.insert({cells[i].x, cells[i].y});
  }
  EXPECT_EQ(corners.size(), records.size());
  // Row a / 10, column b / 10: 10.20.0.0/16 is right of 10.10.0.0/16 and below 0.20.0.0/16.
  const Cell& c1020 = cells[26 + 2];
  const int pitch = cells[1].x - cells[0].x;
  EXPECT_GE(pitch, c1020.size);
  EXPECT_EQ(c1020.x, cells[26 + 1].x + pitch);
  EXPECT_EQ(c1020.x, cells[2].x);
  EXPECT_EQ(c1020.y, cells[2].y + pitch);
  EXPECT_EQ(svg.find("<title>"), std::string::npos) << "the SVG file carries no tooltips";

  // Interrupted before the first reply: the empty board, labels and all.
  PictureInfo interrupted = info;
  interrupted.interrupted = true;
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
  for (size_t entry : {cells[1].entry, cells[3].entry}) {
    const std::string id = std::to_string(entry);
    EXPECT_NE(svg.find(".h" + id + "{fill:url(#p" + id + ")}"), std::string::npos);
    // The pattern's ground is the set's own colour.
    EXPECT_NE(svg.find("<pattern id=\"p" + id + "\""), std::string::npos);
    const size_t pattern = svg.find("<pattern id=\"p" + id + "\"");
    EXPECT_EQ(svg.find("fill=\"" + legend.entries[entry].fill.colour + "\"", pattern),
              svg.find("<rect", pattern) + std::string("<rect width=\"6\" height=\"6\" ").size());
  }
  EXPECT_EQ(svg.find("<pattern id=\"p" + std::to_string(cells[2].entry) + "\""), std::string::npos)
      << "a set without inferred cells needs no pattern";
  EXPECT_NE(svg.find("(2)</text>"), std::string::npos) << "the note counts the hatched cells";
  // Light grey gets dark stripes, the others keep white ones where they are dark.
  const size_t greyPattern = svg.find("<pattern id=\"p" + std::to_string(cells[3].entry) + "\"");
  EXPECT_LT(svg.find("fill=\"#000000\"", greyPattern), svg.find("</pattern>", greyPattern));
}

TEST(PictureHtmlTest, SelfContainedWithATooltipPerCellAndTheLegendAsATable) {
  std::vector<MapRecord> records = {
      reply("2001:db8::/48", {"192.0.2.10", "192.0.2.9"}),
      failure("2001:db8:1::/48", "timed out after 3 attempts"),
      inferredFrom(reply("2001:db8:2::/48", {"192.0.2.10", "192.0.2.9"}), "2001:db8::/32"),
  };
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
  EXPECT_EQ(rows, (std::vector<std::string>{"192.0.2.10 192.0.2.9|2|1", "no reply|1|0"}));
  // The table is the page's legend; the drawing above it holds the board only.
  EXPECT_EQ(html.find("<g id=\"legend\""), std::string::npos);
}

// A drawn thing's box: a rect's, or a text's as estimated from its characters and font size
// (monospace, 0.6 em a character).
struct Box {
  std::string what;
  double left, top, right, bottom;
};

struct Drawing {
  int width = 0;
  int height = 0;
  std::vector<Box> boxes;  // all drawn outside <defs>, but the document's background
};

Drawing drawingOf(const std::string& svg) {
  static const std::regex tag(R"re(<(/?)([a-z]+)((?:\s+[A-Za-z:-]+="[^"]*")*)\s*(/?)>)re");
  static const std::regex attribute(R"re(([A-Za-z:-]+)="([^"]*)")re");
  Drawing drawing;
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
    const double fontSize = attributes.count("font-size") > 0 ? number("font-size")
                            : fontSizes.empty()               ? 16
                                                              : fontSizes.back();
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
    if (name == "rect" && !closing && attributes.at("width") != "100%") {
      const double x = number("x"), y = number("y");
      drawing.boxes.push_back({"rect", x, y, x + number("width"), y + number("height")});
    }
    if (name == "text" && !closing) {
      const size_t begin = static_cast<size_t>(m.position(0) + m.length(0));
      std::string content = svg.substr(begin, svg.find("</text>", begin) - begin);
      content = std::regex_replace(content, std::regex("&[a-z#0-9]+;"), "&");
      const double chars = static_cast<double>(
          std::count_if(content.begin(), content.end(), [](char c) { return (c & 0xC0) != 0x80; }));
      const double width = chars * 0.6 * fontSize;
      const std::string anchor = attributes.count("text-anchor") ? attributes["text-anchor"] : "";
      const double x = number("x"), y = number("y");
      const double left = anchor == "end" ? x - width : anchor == "middle" ? x - width / 2 : x;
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string svg = renderSvg(c.records, c.info);
    const Drawing drawing = drawingOf(svg);
    ASSERT_GT(drawing.width, 0);
    ASSERT_FALSE(drawing.boxes.empty());
    for (const Box& box : drawing.boxes) {
      EXPECT_TRUE(box.left >= 0 && box.top >= 0 && box.right <= drawing.width &&
                  box.bottom <= drawing.height)
          << box.what << " [" << box.left << ", " << box.right << "] x [" << box.top << ", "
          << box.bottom << "] in " << drawing.width << " x " << drawing.height;
    }
    for (const std::string& text : c.texts) {
      EXPECT_NE(svg.find(">" + text + "</text>"), std::string::npos) << text;
    }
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
    time.second = 59;
    time.offsetSeconds = c.offsetSeconds;
    time.zone = c.zone;
    EXPECT_EQ(pictureDateText(time), c.text) << c.zone;
  }
}

}  // namespace
}  // namespace tamsevo
