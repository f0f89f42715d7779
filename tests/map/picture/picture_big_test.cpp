// Pictures of many cells: cells joined into blocks in the SVG, which must draw what a rectangle
// per cell draws, and boards past the canvas threshold in the HTML page, whose encoded cells
// must decode to each subnet's answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tamsevo/base/encoding.h"
#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/picture/picture.h"
#include "tamsevo/map/picture/picture_board.h"
#include "tamsevo/map/picture/picture_canvas.h"
#include "tamsevo/map/picture/picture_runs.h"

namespace tamsevo {
namespace {

// Fills the fields these tests share and leaves resolver, inferred and parent at their defaults,
// so a test sets those on the returned record. The scope stays 24 even where the subnets are /16s,
// /21s or /25s.
MapRecord reply(std::string subnet, std::vector<std::string> answers) {
  MapRecord record;
  record.domain = "www.example.test";
  record.subnet = std::move(subnet);
  record.rcode = "NOERROR";
  record.answers = std::move(answers);
  record.scope = 24;
  record.attempts = 1;
  return record;
}

// Paints the blocks back onto a count per cell. A cell with a class must end at 1, so a gap and an
// overlap both show, and a negative class, which marks an empty cell, must end at 0. The exact
// number of blocks then shows how far cells were joined.
TEST(CellBlocksTest, EveryCellInExactlyOneBlockOfItsClass) {
  struct Case {
    const char* name;
    int rows, columns;
    std::vector<int> classes;
    size_t blocks;
  };
  // The last number follows from joining equal runs downwards. In "a hole" the top row is one run
  // of 3, the middle row two runs of 1 and the bottom row a run of 3, so 1 + 2 + 1 = 4 blocks. The
  // full rows do not join, as the middle row lies between them. A run of 4 over a run of 3 of the
  // same class stays apart too, which gives 4 in the fifth case.
  const Case cases[] = {
      {"one class", 3, 4, std::vector<int>(12, 2), 1},
      {"empty board", 2, 2, {-1, -1, -1, -1}, 0},
      {"checkerboard", 2, 3, {0, 1, 0, 1, 0, 1}, 6},
      {"a hole", 3, 3, {0, 0, 0, 0, -1, 0, 0, 0, 0}, 4},
      {"runs of unequal width stay apart", 3, 4, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 4},
      {"a column", 4, 1, {5, 5, 5, 5}, 1},
      {"a block closes and one of its width opens below", 4, 2, {0, 0, 0, 0, 1, 1, 0, 0}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CellBlock> blocks = cellBlocks(c.rows, c.columns, c.classes);
    std::vector<int> covered(c.classes.size(), 0);
    for (const CellBlock& block : blocks) {
      for (int row = block.row; row < block.row + block.rows; ++row) {
        for (int column = block.column; column < block.column + block.columns; ++column) {
          // Has to stop the test rather than only report, because the index computed next is used
          // on both classes and covered.
          ASSERT_TRUE(row < c.rows && column < c.columns);
          const size_t at = static_cast<size_t>(row) * c.columns + column;
          EXPECT_EQ(c.classes[at], block.cssClass) << row << "," << column;
          ++covered[at];
        }
      }
    }
    for (size_t at = 0; at < c.classes.size(); ++at) {
      EXPECT_EQ(covered[at], c.classes[at] >= 0 ? 1 : 0) << at;
    }
    EXPECT_EQ(blocks.size(), c.blocks);
  }
}

TEST(CellBlocksTest, AMillionCellsOfOneAnswerWithAFewOthersAreAFewBlocks) {
  constexpr int kSide = 1024;
  std::vector<int> classes(kSide * kSide, 0);
  // The largest product is 99 * 9973 = 987,327, below 1,048,576, so the 100 odd cells are
  // distinct. They lie more than nine rows apart, so no row holds two of them.
  for (int i = 0; i < 100; ++i) classes[static_cast<size_t>(i) * 9973 % classes.size()] = 1;
  const std::vector<CellBlock> blocks = cellBlocks(kSide, kSide, classes);
  size_t cells = 0;
  for (const CellBlock& block : blocks) cells += static_cast<size_t>(block.rows) * block.columns;
  EXPECT_EQ(cells, classes.size());
  // An odd cell splits its row into at most three runs, and the untouched rows between two odd
  // cells join into one block. That makes about 4 blocks per odd cell, some 400 in all, which
  // leaves a margin below 500.
  EXPECT_LT(blocks.size(), 500u);
}

// Walks the whole curve for each side. As many steps as there are cells, each inside the board and
// none on a cell seen before, mean that no cell is left out. The distance of 1 between neighbours
// in d is what keeps subnets with close addresses close on the board.
TEST(HilbertTest, TheCurveVisitsEachCellOnceStepByStep) {
  for (int side : {1, 2, 4, 8, 64, 1024}) {
    SCOPED_TRACE(side);
    const uint64_t cells = static_cast<uint64_t>(side) * side;
    std::vector<bool> seen(cells, false);
    CellPlace last{};
    for (uint64_t d = 0; d < cells; ++d) {
      const CellPlace place = hilbertPlace(d, side);
      ASSERT_TRUE(place.row >= 0 && place.row < side && place.column >= 0 && place.column < side)
          << d;
      const size_t at = static_cast<size_t>(place.row) * side + place.column;
      ASSERT_FALSE(seen[at]) << d;
      seen[at] = true;
      if (d > 0) {
        ASSERT_EQ(std::abs(place.row - last.row) + std::abs(place.column - last.column), 1) << d;
      }
      last = place;
    }
    // From the top left to the top right, so that two squares side by side join.
    EXPECT_EQ(hilbertPlace(0, side).row, 0);
    EXPECT_EQ(hilbertPlace(0, side).column, 0);
    // With side 1 the first and the last cell are the same one, and both expectations ask for 0,
    // 0.
    EXPECT_EQ(hilbertPlace(cells - 1, side).row, 0);
    EXPECT_EQ(hilbertPlace(cells - 1, side).column, side - 1);
  }
}

TEST(HilbertTest, ThePrefixesOfAGridFillSquaresOrHalvesOfThem) {
  struct Case {
    const char* grid;
    int rows, columns;
    int prefixBits;  // the subnets of each prefix this much shorter fill one block
    int blockRows, blockColumns;
  };
  const Case cases[] = {
      {"10.0.0.0/8/16", 16, 16, 4, 4, 4},
      {"10.0.0.0/8/17", 16, 32, 8, 16, 16},  // the two halves of the /8: two 16 x 16 squares
      {"10.0.0.0/8/17", 16, 32, 7, 8, 16},
      {"2001:db8::/32/44", 64, 64, 6, 8, 8},
      {"2001:db8::/32/45", 64, 128, 1, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grid);
    const Grid grid = *gridOfText(c.grid);
    std::vector<std::string> subnets;
    for (size_t i = 0; i < grid.size(); ++i) subnets.push_back(grid.at(i).text());
    const Board board = layBoard(subnets, &grid, BoardOrder::kHilbert);
    ASSERT_EQ(board.shape, BoardShape::kHilbert);
    EXPECT_EQ(board.rows, c.rows);
    EXPECT_EQ(board.columns, c.columns);
    ASSERT_EQ(board.places.size(), grid.size());
    std::set<std::pair<int, int>> places;
    // The grid lists its subnets in address order, so each run of this many, counted from the
    // start, shares one prefix. The size of each grid here is a multiple of it, which keeps the
    // inner loop inside board.places.
    const size_t perPrefix = size_t{1} << c.prefixBits;
    for (size_t first = 0; first < grid.size(); first += perPrefix) {
      // Starts as an inverted box, with the minimums past the board and the maximums at -1, so the
      // first cell of the prefix sets all four sides.
      int top = board.rows, left = board.columns, bottom = -1, right = -1;
      for (size_t i = first; i < first + perPrefix; ++i) {
        const CellPlace& place = board.places[i];
        places.insert({place.row, place.column});
        top = std::min(top, place.row);
        bottom = std::max(bottom, place.row);
        left = std::min(left, place.column);
        right = std::max(right, place.column);
      }
      // Its cells lie in a bounding box of exactly as many cells, of the expected shape
      // (either way round).
      const int rows = bottom - top + 1, columns = right - left + 1;
      EXPECT_EQ(static_cast<size_t>(rows) * columns, perPrefix) << first;
      EXPECT_TRUE((rows == c.blockRows && columns == c.blockColumns) ||
                  (rows == c.blockColumns && columns == c.blockRows))
          << first << ": " << rows << " x " << columns;
    }
    // Distinct places complete the check of the boxes: a box with as many cells as the prefix has
    // subnets is filled only if no two subnets share a cell.
    EXPECT_EQ(places.size(), grid.size());
  }
}

// Asking for the Hilbert order is not enough to get it. The default grid's 676 subnets keep the
// default grid's shape, and 100 subnets without a grid keep the filled one, while 2^20 is a number
// that fits.
TEST(HilbertTest, OtherNumbersOfSubnetsStayInRows) {
  const Grid defaultGrid = Grid::defaultGrid();
  std::vector<std::string> subnets;
  for (size_t i = 0; i < defaultGrid.size(); ++i) subnets.push_back(defaultGrid.at(i).text());
  EXPECT_EQ(layBoard(subnets, &defaultGrid, BoardOrder::kHilbert).shape, BoardShape::kDefaultGrid);
  subnets.resize(100);
  EXPECT_EQ(layBoard(subnets, nullptr, BoardOrder::kHilbert).shape, BoardShape::kFilled);
  EXPECT_FALSE(hilbertFits(676));
  EXPECT_TRUE(hilbertFits(size_t{1} << 20));
}

// Every pixel a board's rectangles paint, with the class of the last that paints it.
std::map<std::string, std::map<std::pair<int, int>, std::string>> paintedBoards(
    const std::string& document, size_t* rects) {
  static const std::regex group(R"re(<g id="(cells[^"]*)" shape-rendering="crispEdges">)re");
  static const std::regex rect(
      R"re(<rect x="(\d+)" y="(\d+)" width="(\d+)" height="(\d+)" class="([^"]+)")re");
  std::map<std::string, std::map<std::pair<int, int>, std::string>> boards;
  *rects = 0;
  for (auto it = std::sregex_iterator(document.begin(), document.end(), group);
       it != std::sregex_iterator(); ++it) {
    // Makes an entry even for a group without rectangles, so an empty board still counts when the
    // number of boards is compared.
    auto& pixels = boards[(*it)[1]];
    const size_t begin = static_cast<size_t>(it->position(0));
    const std::string cells = document.substr(begin, document.find("</g>", begin) - begin);
    for (auto r = std::sregex_iterator(cells.begin(), cells.end(), rect);
         r != std::sregex_iterator(); ++r) {
      const std::smatch& m = *r;
      ++*rects;
      const int x = std::stoi(m[1]), y = std::stoi(m[2]);
      for (int dy = 0; dy < std::stoi(m[4]); ++dy) {
        // A later rectangle overwrites the pixels of an earlier one, as SVG paints in document
        // order. A mosaic's parts therefore replace the class of the cell below them, and two
        // documents compare equal however their rectangles are cut.
        for (int dx = 0; dx < std::stoi(m[3]); ++dx) pixels[{x + dx, y + dy}] = m[5];
      }
    }
  }
  return boards;
}

TEST(PictureSvgBlocksTest, JoinedCellsPaintWhatACellEachPaints) {
  // 8192 cells on a 128 x 64 board of 5 px cells, which touch; the run stopped after 1500 of
  // them. Two resolvers with answers in stretches and odd cells out, one inferred stretch, and
  // one cell refined, whose mosaic is drawn over the blocks.
  const Grid grid = *gridOfText("10.0.0.0/8/21");
  const std::vector<std::string> resolvers = {"udp://192.0.2.1:53", "udp://192.0.2.2:53"};
  std::vector<MapRecord> records;
  for (size_t i = 0; i < 1500; ++i) {
    for (size_t r = 0; r < resolvers.size(); ++r) {
      std::string answer = "192.0.2." + std::to_string(10 + i / 300);
      // Singles out cells 13, 110, 207 and so on for the second resolver only, 16 of the 1500. Its
      // stretches break there, and the comparison board gets cells that differ.
      if (i % 97 == 13 && r == 1) answer = "198.51.100.7";
      MapRecord record = reply(grid.at(i).text(), {answer});
      record.resolver = resolvers[r];
      if (i >= 600 && i < 700) record.inferred = grid.at(600).text();
      records.push_back(record);
      if (i == 1000 && r == 0) {
        MapRecord refined = reply("10.31.64.0/22", {"203.0.113.9"});
        refined.resolver = resolvers[r];
        refined.parent = grid.at(i).text();
        records.push_back(refined);
      }
    }
  }
  PictureInfo info;
  info.domain = "www.example.test";
  info.grid = &grid;
  info.interrupted = true;
  // The page keeps a rectangle per cell with its tooltip; the file joins them.
  size_t perCellRects = 0;
  size_t joinedRects = 0;
  const auto perCell = paintedBoards(renderHtml(records, info), &perCellRects);
  const auto joined = paintedBoards(renderSvg(records, info), &joinedRects);
  ASSERT_EQ(perCell.size(), 3u);  // two resolvers' boards and the comparison
  EXPECT_EQ(joined, perCell);
  // Three boards of 1500 cells make 4500 rectangles, and the parts of the refined cell come on
  // top.
  EXPECT_GT(perCellRects, 4500u);
  EXPECT_LT(joinedRects, perCellRects / 10);

  // Each block of the first board names the first and last of its subnets in grid order, how
  // many it holds, and its answer; the page's rectangles name their subnets one by one.
  const std::string svg = renderSvg(records, info);
  const std::string page = renderHtml(records, info);
  static const std::regex cell(
      R"re(<rect x="(\d+)" y="(\d+)" width="5" height="5" class="[ch]\d+"><title>([^\n<]+))re");
  std::map<std::pair<int, int>, size_t> indexAt;  // the grid index of each cell's corner
  const std::string firstBoard = page.substr(0, page.find("</g>", page.find("<g id=\"cells")));
  for (auto it = std::sregex_iterator(firstBoard.begin(), firstBoard.end(), cell);
       it != std::sregex_iterator(); ++it) {
    const std::string subnet = (*it)[3];
    size_t index = 0;
    while (grid.at(index).text() != subnet) ++index;
    indexAt[{std::stoi((*it)[1]), std::stoi((*it)[2])}] = index;
  }
  // Both proves that the expression matched each gathered cell and makes the lookups by corner
  // below meaningful. Asking for 5 x 5 pixels and a class of c or h keeps the smaller mosaic parts
  // out of the map.
  ASSERT_EQ(indexAt.size(), 1500u);
  static const std::regex block(
      R"re(<rect x="(\d+)" y="(\d+)" width="(\d+)" height="(\d+)" class="([ch])\d+"><title>)re"
      R"re(([^\n< ]+)(?: to ([^,]+), (\d+) subnets)?\n([^<]+)</title>)re");
  const std::string svgBoard = svg.substr(0, svg.find("</g>", svg.find("<g id=\"cells")));
  size_t blocks = 0;
  for (auto it = std::sregex_iterator(svgBoard.begin(), svgBoard.end(), block);
       it != std::sregex_iterator(); ++it, ++blocks) {
    const std::smatch& m = *it;
    const int x = std::stoi(m[1]), y = std::stoi(m[2]), width = std::stoi(m[3]);
    const int height = std::stoi(m[4]);
    size_t first = grid.size(), last = 0;
    // Steps by one cell of 5 pixels, so each position is the corner of a cell the block covers.
    // The smallest and largest grid index found there are the subnets the tooltip must name.
    for (int dy = 0; dy < height; dy += 5) {
      for (int dx = 0; dx < width; dx += 5) {
        first = std::min(first, indexAt.at({x + dx, y + dy}));
        last = std::max(last, indexAt.at({x + dx, y + dy}));
      }
    }
    const size_t count = static_cast<size_t>(width / 5) * (height / 5);
    EXPECT_EQ(m[6], grid.at(first).text());
    if (count > 1) {
      EXPECT_EQ(m[7], grid.at(last).text());
      EXPECT_EQ(std::stoul(m[8]), count);
    }
    // The first resolver's record of subnet n is at 2 * n up to subnet 1000, and one further after
    // the refined record: subnet 1001 is at 2 * 1001 + 1 = 2003.
    const MapRecord& shown = records[2 * first + (first > 1000 ? 1 : 0)];
    EXPECT_EQ(m[9], shown.answers[0] + (m[5] == "h" ? " (inferred)" : "")) << m[0];
  }
  // Without this the loop would pass even if the expression matched no block at all.
  EXPECT_GT(blocks, 10u);
}

// The page's data for each canvas: the argument of each tamsevoBoard call.
std::vector<nlohmann::json> canvasData(const std::string& page) {
  std::vector<nlohmann::json> boards;
  const std::string call = "<script>tamsevoBoard(";
  for (size_t at = page.find(call); at != std::string::npos; at = page.find(call, at + 1)) {
    // Skips the call's first argument by going to the first comma after the call, so that argument
    // must not hold a comma itself. What follows, up to the closing of the call and the script, is
    // parsed as JSON.
    const size_t begin = page.find(',', at) + 1;
    const size_t end = page.find(");</script>", begin);
    boards.push_back(nlohmann::json::parse(page.substr(begin, end - begin)));
  }
  return boards;
}

// A board's cells as palette index + 1, 0 for none, row by row.
std::vector<uint64_t> decodedCells(const nlohmann::json& board) {
  std::string text = board["cells"].get<std::string>();
  // Turns the standard base64 alphabet into the URL one, and the next step drops the padding, to
  // suit the decoder used here.
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  const std::vector<uint8_t> octets = *decodeBase64Url(text);
  // Reads seven bits per octet, the lowest first, and goes on while the high bit is set. The count
  // 5000 is 39 * 128 + 8 and so travels as the two octets 0x88 0x27. Moves the position past the
  // number, so that two calls in a row read a value and then its count.
  auto varint = [&](size_t& at) {
    uint64_t value = 0;
    for (int shift = 0; at < octets.size(); shift += 7) {
      const uint8_t octet = octets[at++];
      value |= uint64_t{octet & 0x7fu} << shift;
      if ((octet & 0x80) == 0) break;
    }
    return value;
  };
  std::vector<uint64_t> cells;
  for (size_t at = 0; at < octets.size();) {
    const uint64_t value = varint(at);
    const uint64_t count = varint(at);
    cells.insert(cells.end(), count, value);
  }
  return cells;
}

TEST(PictureCanvasTest, ABoardPastTheThresholdTravelsAsPaletteAndRuns) {
  // 2^17 /25s: a 512 x 256 board. Answers change every 5000 subnets, with one odd cell out.
  const Grid grid = *gridOfText("10.0.0.0/8/25");
  std::vector<MapRecord> records;
  auto answerOf = [](size_t i) {
    return i == 70001 ? std::string("198.51.100.7") : "192.0.2." + std::to_string(i / 5000);
  };
  for (size_t i = 0; i < grid.size(); ++i)
    records.push_back(reply(grid.at(i).text(), {answerOf(i)}));
  PictureInfo info;
  info.domain = "www.example.test";
  info.grid = &grid;
  const std::string page = renderHtml(records, info);
  EXPECT_EQ(page.find("<g id=\"cells"), std::string::npos) << "no cell drawn as an element";
  for (const char* fetches : {"src=", "href=\"http", "url(http", "fetch(", "XMLHttpRequest"}) {
    EXPECT_EQ(page.find(fetches), std::string::npos) << fetches;
  }
  // For 131,072 cells this is about 1.6 bytes each, which a page with an element per cell could
  // not meet.
  EXPECT_LT(page.size(), 200u * 1024);

  const std::vector<nlohmann::json> boards = canvasData(page);
  ASSERT_EQ(boards.size(), 1u);
  const nlohmann::json& board = boards[0];
  EXPECT_EQ(board["columns"], 512);
  EXPECT_EQ(board["rows"], 256);
  EXPECT_EQ(board["order"], "rows");
  const std::vector<uint64_t> cells = decodedCells(board);
  ASSERT_EQ(cells.size(), grid.size());
  for (size_t i = 0; i < grid.size(); ++i) {
    // Must stop the test at an empty cell: the palette index below is the value less one, which
    // would wrap around at 0.
    ASSERT_GT(cells[i], 0u) << i;
    const std::string text = board["palette"][cells[i] - 1]["text"];
    ASSERT_NE(text.find("\n" + answerOf(i)), std::string::npos) << i << ": " << text;
  }
  // The grid's runs name the subnets: one run of 2^17 /25s from 10.0.0.0.
  ASSERT_EQ(board["runs"].size(), 1u);
  EXPECT_EQ(board["runs"][0]["count"], grid.size());
  EXPECT_EQ(board["runs"][0]["length"], 25);
  EXPECT_EQ(board["runs"][0]["octets"], nlohmann::json::array({10, 0, 0, 0}));
}

TEST(PictureCanvasTest, EveryIPv4Slash16IsACanvasOfOctets) {
  // 65,536 /16s on the octet board: first octet by row, second by column. Each /8 has an
  // answer of its own.
  const Grid grid = *gridOfText("0.0.0.0/0/16");
  std::vector<MapRecord> records;
  for (size_t i = 0; i < grid.size(); ++i) {
    // Four answers take turns by first octet, so the 256 cells of a row are alike and rows r and r
    // + 4 share an answer.
    records.push_back(reply(grid.at(i).text(), {"192.0.2." + std::to_string(i / 256 % 4)}));
  }
  PictureInfo info;
  info.grid = &grid;
  const std::string page = renderHtml(records, info);
  EXPECT_EQ(page.find("<g id=\"cells"), std::string::npos);
  const std::vector<nlohmann::json> boards = canvasData(page);
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0]["order"], "octets");
  EXPECT_EQ(boards[0]["firstOctet"], 0);
  EXPECT_EQ(boards[0]["rows"], 256);
  EXPECT_EQ(boards[0]["columns"], 256);
  const std::vector<uint64_t> cells = decodedCells(boards[0]);
  ASSERT_EQ(cells.size(), grid.size());
  for (size_t row = 0; row < 256; ++row) {
    // Column 17 stands for its whole row. Had rows and columns been swapped, the cells of this
    // column would not follow the row's number.
    const std::string text = boards[0]["palette"][cells[row * 256 + 17] - 1]["text"];
    EXPECT_NE(text.find("\n192.0.2." + std::to_string(row % 4)), std::string::npos) << row;
  }
}

}  // namespace
}  // namespace tamsevo
