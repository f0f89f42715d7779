#include "tamsevo/map/picture/picture_board.h"

#include <array>
#include <cmath>
#include <optional>
#include <string_view>

#include "tamsevo/base/ip_text.h"

namespace tamsevo {
namespace {

constexpr int kDefaultGridStep = 10;
constexpr int kDefaultGridSide = 26;

// The first two octets of an IPv4 /16 written "a.b.c.d/16"; nothing for any other subnet.
std::optional<std::array<uint8_t, 2>> slash16Octets(std::string_view subnet) {
  const size_t slash = subnet.find('/');
  if (slash == std::string_view::npos || subnet.substr(slash + 1) != "16") return std::nullopt;
  auto address = parseIPv4(subnet.substr(0, slash));
  if (!address) return std::nullopt;
  return std::array<uint8_t, 2>{(*address)[0], (*address)[1]};
}

}  // namespace

Board layBoard(const std::vector<MapRecord>& records, bool defaultGrid) {
  std::vector<std::array<uint8_t, 2>> octets;
  octets.reserve(records.size());
  for (const MapRecord& record : records) {
    auto pair = slash16Octets(record.subnet);
    if (!pair) break;
    octets.push_back(*pair);
  }

  Board board;
  const bool allSlash16 = !records.empty() && octets.size() == records.size();
  if (defaultGrid && (records.empty() || allSlash16)) {
    bool onGrid = true;
    for (const auto& pair : octets) {
      onGrid = onGrid && pair[0] % kDefaultGridStep == 0 && pair[1] % kDefaultGridStep == 0 &&
               pair[0] / kDefaultGridStep < kDefaultGridSide &&
               pair[1] / kDefaultGridStep < kDefaultGridSide;
    }
    if (onGrid) {
      board.shape = BoardShape::kDefaultGrid;
      board.rows = board.columns = kDefaultGridSide;
      for (const auto& pair : octets) {
        board.places.push_back({pair[0] / kDefaultGridStep, pair[1] / kDefaultGridStep});
      }
      return board;
    }
  }
  if (allSlash16) {
    board.shape = BoardShape::kOctets;
    board.rows = board.columns = 256;
    for (const auto& pair : octets) board.places.push_back({pair[0], pair[1]});
    return board;
  }

  board.shape = BoardShape::kFilled;
  const int count = static_cast<int>(records.size());
  board.columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count))));
  board.rows = board.columns == 0 ? 0 : (count + board.columns - 1) / board.columns;
  for (int i = 0; i < count; ++i) board.places.push_back({i / board.columns, i % board.columns});
  return board;
}

}  // namespace tamsevo
