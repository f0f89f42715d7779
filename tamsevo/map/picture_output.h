// The picture files of a map run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/grid/map_record.h"
#include "tamsevo/map/picture/picture.h"
#include "tamsevo/map/record_output.h"
#include "tamsevo/platform/files.h"

namespace tamsevo {

// The picture files of a run, created as it starts so that a path that cannot be written fails
// before a single query, and written once the records are in.
class PictureFiles {
 public:
  // Creates (or empties) the files; an empty path asks for no such picture.
  static Result<PictureFiles> create(const std::string& svgPath, const std::string& htmlPath);

  bool any() const { return svg_ || html_; }
  // Draws the records into each file; gives the text of each failure to write or close one.
  std::vector<std::string> write(const std::vector<MapRecord>& records, const PictureInfo& info);

 private:
  std::optional<RecordOutput> svg_;
  std::optional<RecordOutput> html_;
};

// The layout --layout names ("rows" or "hilbert") for this grid; a Hilbert curve needs a grid
// of a power of two subnets, and the error says so.
Result<BoardOrder> boardOrderOf(const std::string& layout, const Grid& grid);

// The local date and time as the title shows it, with its offset from UTC and the zone's
// abbreviation: "2026-12-17 23:19 +01:00 CET", or "2026-12-17 23:19 UTC" on UTC.
std::string pictureDate();

// The same text of a given time.
std::string pictureDateText(const LocalTime& time);

}  // namespace tamsevo
