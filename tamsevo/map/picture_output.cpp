#include "tamsevo/map/picture_output.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tamsevo/map/record_output.h"
#include "tamsevo/platform/files.h"

namespace tamsevo {

std::string pictureDate() {
  return pictureDateText(localTimeNow());
}

std::string pictureDateText(const LocalTime& time) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", time.year, time.month, time.day,
                time.hour, time.minute);
  std::string date = text;
  if (time.offsetSeconds == 0) return date + " UTC";
  const long minutes = std::labs(time.offsetSeconds) / 60;
  std::snprintf(text, sizeof text, " %c%02ld:%02ld", time.offsetSeconds < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  date += text;
  // Some zones have no abbreviation and name their offset ("+03"): that is said already.
  const bool lettersOnly =
      !time.zone.empty() && std::all_of(time.zone.begin(), time.zone.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      });
  if (lettersOnly) date += " " + time.zone;
  return date;
}

std::vector<std::string> writePictures(const PicturePaths& paths,
                                       const std::vector<MapRecord>& records,
                                       const PictureInfo& info) {
  std::vector<std::string> failures;
  if (!paths.svg.empty()) {
    if (auto failed = writeWholeFile(paths.svg, renderSvg(records, info))) {
      failures.push_back(*failed);
    }
  }
  if (!paths.html.empty()) {
    if (auto failed = writeWholeFile(paths.html, renderHtml(records, info))) {
      failures.push_back(*failed);
    }
  }
  return failures;
}

}  // namespace tamsevo
