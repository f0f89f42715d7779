// A refined grid cell drawn as the mosaic of its finer subnets: each covers the part of the cell
// that its address bits past the cell's prefix pick, the first bit halving the cell left | right,
// the next top / bottom, and so on, so a subnet refined again lies inside its own part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tamsevo/map/grid/map_record.h"

namespace tamsevo {

// The narrowest a tile is drawn, in pixels: subnets finer than that are drawn together. A
// refined cell's odd subnet out shows as a pixel or two (and at any size once the SVG is zoomed).
inline constexpr int kMinTile = 1;

struct MosaicTile {
  int depth = 0;        // bits past the cell's prefix: the tile is 1 / 2^depth of the cell
  uint64_t column = 0;  // among the 2^ceil(depth / 2) columns of the cell
  uint64_t row = 0;     // among its 2^floor(depth / 2) rows
  std::string subnet;   // the network the tile covers
  // The record whose answer set the tile shows: its own record, or for a tile that holds
  // subnets finer than the drawing goes, the one of the answer set over most of its addresses.
  size_t record = 0;
  std::vector<size_t> finer;  // the records finer than the tile inside it; empty for a record's
};

struct TileRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The depth a cell `side` pixels wide is drawn to: the most bits whose tiles are at least
// kMinTile pixels wide and high.
int mosaicDepth(int side);

// The tiles over the record `cell` of a grid subnet for the records refined inside it, in the
// order they are drawn (coarser first, finer ones over them): one per refined record of at
// most `depth` bits past the cell's prefix, then one at `depth` bits per part of the cell that
// holds finer records, in the answer set (legend entry) that covers most of that part's
// addresses, the finer records' own shares taken from the records they lie in. Records outside
// the cell are left out.
std::vector<MosaicTile> mosaicTiles(const std::vector<MapRecord>& records, size_t cell,
                                    const std::vector<size_t>& refined,
                                    const std::vector<size_t>& entryOfRecord, int depth);

// Where a tile lies in a cell whose top left corner is (left, top), `side` pixels wide.
TileRect tileRect(int left, int top, int side, const MosaicTile& tile);

}  // namespace tamsevo
