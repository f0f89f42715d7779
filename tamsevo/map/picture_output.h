// The picture files of a map run.
#pragma once

#include <string>
#include <vector>

#include "tamsevo/map/grid/map_record.h"
#include "tamsevo/map/picture/picture.h"
#include "tamsevo/platform/files.h"

namespace tamsevo {

// Where the pictures go; an empty path asks for none.
struct PicturePaths {
  std::string svg;
  std::string html;

  bool any() const { return !svg.empty() || !html.empty(); }
};

// The local date and time as the title shows it, with its offset from UTC and the zone's
// abbreviation: "2026-12-17 23:19 +01:00 CET", or "2026-12-17 23:19 UTC" on UTC.
std::string pictureDate();

// The same text of a given time.
std::string pictureDateText(const LocalTime& time);

// Draws the records into each picture asked for; gives the text of each failure to write one.
std::vector<std::string> writePictures(const PicturePaths& paths,
                                       const std::vector<MapRecord>& records,
                                       const PictureInfo& info);

}  // namespace tamsevo
