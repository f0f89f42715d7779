// The map's picture: answer sets and their colours, the board's shape, escaping of network text,
// hatching of inferred cells, and the cells and tooltips of the SVG and HTML documents.
#include "tamsevo/map/picture/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tamsevo/map/picture/markup_text.h"
#include "tamsevo/map/picture/picture_board.h"
#include "tamsevo/map/picture/picture_legend.h"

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
  };
  const Legend legend = buildLegend(records);
  struct Expected {
    AnswerKind kind;
    std::vector<std::string> answers;
    size_t subnets;
    size_t inferred;
  };
  const std::vector<Expected> expected = {
      {AnswerKind::kAddresses, {"192.0.2.10", "192.0.2.9"}, 2, 0},
      {AnswerKind::kNoReply, {}, 2, 0},
      {AnswerKind::kAddresses, {"198.51.100.5"}, 2, 1},
      {AnswerKind::kNoAddresses, {}, 2, 0},
      {AnswerKind::kAddresses, {"203.0.113.100"}, 1, 0},
  };
  ASSERT_EQ(legend.entries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(legend.entries[i].kind, expected[i].kind);
    EXPECT_EQ(legend.entries[i].answers, expected[i].answers);
    EXPECT_EQ(legend.entries[i].subnets, expected[i].subnets);
    EXPECT_EQ(legend.entries[i].inferred, expected[i].inferred);
  }
  EXPECT_EQ(legend.entryOfRecord, (std::vector<size_t>{0, 1, 2, 3, 0, 2, 3, 1, 4}));
  EXPECT_EQ(legend.entries[1].colour, kNoReplyColour);
  EXPECT_EQ(legend.entries[3].colour, kNoAddressesColour);

  // Many ties keep the grid's order too.
  std::vector<MapRecord> singles;
  for (int i = 40; i > 0; --i) {
    singles.push_back(
        reply("10.0." + std::to_string(i) + ".0/24", {"192.0.2." + std::to_string(i)}));
  }
  const Legend tied = buildLegend(singles);
  ASSERT_EQ(tied.entries.size(), singles.size());
  for (size_t i = 0; i < singles.size(); ++i) {
    EXPECT_EQ(tied.entries[i].answers, singles[i].answers);
    EXPECT_EQ(tied.entryOfRecord[i], i);
  }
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
      colours[answerSetKey(entry.answers)] = entry.colour;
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
      EXPECT_NE(colour, kNoAddressesColour);
      fromPalette += paletteColours.count(colour);
    }
    EXPECT_EQ(fromPalette, std::min(count, palette.size()));
    EXPECT_EQ(answerSetColours(keys), colours) << "colours differ between two runs";
  }
}

TEST(PictureBoardTest, ShapeAndPlaces) {
  std::vector<MapRecord> fullDefault;
  for (int a = 0; a <= 250; a += 10) {
    for (int b = 0; b <= 250; b += 10) fullDefault.push_back(reply(slash16(a, b), {}));
  }
  auto subnets = [](std::vector<std::string> names) {
    std::vector<MapRecord> records;
    for (auto& name : names) records.push_back(reply(name, {}));
    return records;
  };
  struct Case {
    const char* name;
    std::vector<MapRecord> records;
    bool defaultGrid;
    BoardShape shape;
    int rows, columns;
    size_t probe;  // a record whose place is checked
    CellPlace place;
  };
  const Case cases[] = {
      {"the default grid", fullDefault, true, BoardShape::kDefaultGrid, 26, 26, 651, {25, 1}},
      {"the default grid cut short",
       subnets({"0.0.0.0/16", "0.10.0.0/16", "0.20.0.0/16"}),
       true,
       BoardShape::kDefaultGrid,
       26,
       26,
       2,
       {0, 2}},
      {"the default grid before any reply", {}, true, BoardShape::kDefaultGrid, 26, 26, 0, {}},
      {"default asked for, but off its octets",
       subnets({"0.0.0.0/16", "5.7.0.0/16"}),
       true,
       BoardShape::kOctets,
       256,
       256,
       1,
       {5, 7}},
      {"the default grid's subnets, not called default",
       fullDefault,
       false,
       BoardShape::kOctets,
       256,
       256,
       27,
       {10, 10}},
      {"IPv4 /16s",
       subnets({"10.0.0.0/16", "10.255.0.0/16", "255.3.0.0/16"}),
       false,
       BoardShape::kOctets,
       256,
       256,
       2,
       {255, 3}},
      {"IPv4 /24s",
       subnets({"10.0.0.0/24", "10.0.1.0/24", "10.0.2.0/24", "10.0.3.0/24", "10.0.4.0/24",
                "10.0.5.0/24", "10.0.6.0/24", "10.0.7.0/24", "10.0.8.0/24", "10.0.9.0/24"}),
       false,
       BoardShape::kFilled,
       3,
       4,
       5,
       {1, 1}},
      {"a /16 among /24s",
       subnets({"10.0.0.0/16", "10.1.1.0/24"}),
       false,
       BoardShape::kFilled,
       1,
       2,
       1,
       {0, 1}},
      {"IPv6",
       subnets({"2001:db8::/48", "2001:db8:1::/48", "2001:db8:2::/48", "2001:db8:3::/48"}),
       true,
       BoardShape::kFilled,
       2,
       2,
       3,
       {1, 1}},
      {"a /16 that is not IPv4",
       subnets({"2001:db8::/16"}),
       false,
       BoardShape::kFilled,
       1,
       1,
       0,
       {0, 0}},
      {"nothing at all", {}, false, BoardShape::kFilled, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Board board = layBoard(c.records, c.defaultGrid);
    EXPECT_EQ(board.shape, c.shape);
    EXPECT_EQ(board.rows, c.rows);
    EXPECT_EQ(board.columns, c.columns);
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
  const PictureInfo info{hostile + "4", hostile + "5", hostile + "6", hostile + "7", false};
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
  const PictureInfo info{"www.example.test", "A", "udp://127.0.0.1:5300", "2024-05-01 12:00:00",
                         true};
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
    EXPECT_NE(svg.find(".c" + std::to_string(i) + "{fill:" + legend.entries[i].colour + "}"),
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
  const std::string empty = renderSvg({}, info);
  EXPECT_TRUE(cellsOf(empty).empty());
  EXPECT_NE(empty.find("width=\"" + std::to_string(26 * pitch + 2) + "\""), std::string::npos);
  EXPECT_NE(empty.find(">0 subnets a.b.0.0/16: row a, column b</text>"), std::string::npos);
  EXPECT_NE(empty.find("text-anchor=\"end\">250</text>"), std::string::npos);
}

TEST(PictureSvgTest, InferredCellsAreHatchedOverTheirColour) {
  std::vector<MapRecord> records = {
      reply("10.0.0.0/16", {"192.0.2.9"}),
      inferredFrom(reply("10.1.0.0/16", {"192.0.2.9"}), "10.0.0.0/16"),
      reply("20.0.0.0/16", {"192.0.2.1"}),
      inferredFrom(reply("30.1.0.0/16", {}), "30.0.0.0/16"),
  };
  const std::string svg = renderSvg(records, {"www.example.test", "A", "r", "d", false});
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
    EXPECT_EQ(svg.find("fill=\"" + legend.entries[entry].colour + "\"", pattern),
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
  const std::string html = renderHtml(records, {"www.example.test", "AAAA", "r", "d", false});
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

}  // namespace
}  // namespace tamsevo
