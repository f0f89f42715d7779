// Pictures of many cells: cells joined into blocks in the SVG, which must draw what a rectangle
// per cell draws.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/picture/picture.h"
#include "tamsevo/map/picture/picture_runs.h"

namespace tamsevo {
namespace {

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

TEST(CellBlocksTest, EveryCellInExactlyOneBlockOfItsClass) {
  struct Case {
    const char* name;
    int rows, columns;
    std::vector<int> classes;
    size_t blocks;
  };
  const Case cases[] = {
      {"one class", 3, 4, std::vector<int>(12, 2), 1},
      {"empty board", 2, 2, {-1, -1, -1, -1}, 0},
      {"checkerboard", 2, 3, {0, 1, 0, 1, 0, 1}, 6},
      {"a hole", 3, 3, {0, 0, 0, 0, -1, 0, 0, 0, 0}, 4},
      {"runs of unequal width stay apart", 3, 4, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 4},
      {"a column", 4, 1, {5, 5, 5, 5}, 1},
      {"a block closes and one of its width opens below",
       4, 2, {0, 0, 0, 0, 1, 1, 0, 0}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CellBlock> blocks = cellBlocks(c.rows, c.columns, c.classes);
    std::vector<int> covered(c.classes.size(), 0);
    for (const CellBlock& block : blocks) {
      for (int row = block.row; row < block.row + block.rows; ++row) {
        for (int column = block.column; column < block.column + block.columns; ++column) {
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
  for (int i = 0; i < 100; ++i) classes[static_cast<size_t>(i) * 9973 % classes.size()] = 1;
  const std::vector<CellBlock> blocks = cellBlocks(kSide, kSide, classes);
  size_t cells = 0;
  for (const CellBlock& block : blocks) cells += static_cast<size_t>(block.rows) * block.columns;
  EXPECT_EQ(cells, classes.size());
  EXPECT_LT(blocks.size(), 500u);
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
    auto& pixels = boards[(*it)[1]];
    const size_t begin = static_cast<size_t>(it->position(0));
    const std::string cells = document.substr(begin, document.find("</g>", begin) - begin);
    for (auto r = std::sregex_iterator(cells.begin(), cells.end(), rect);
         r != std::sregex_iterator(); ++r) {
      const std::smatch& m = *r;
      ++*rects;
      const int x = std::stoi(m[1]), y = std::stoi(m[2]);
      for (int dy = 0; dy < std::stoi(m[4]); ++dy) {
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
  EXPECT_GT(perCellRects, 4500u);
  EXPECT_LT(joinedRects, perCellRects / 10);
}

}  // namespace
}  // namespace tamsevo
