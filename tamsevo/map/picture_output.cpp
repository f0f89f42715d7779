#include "tamsevo/map/picture_output.h"

#include <cstdio>

#include "tamsevo/map/record_output.h"
#include "tamsevo/platform/files.h"

namespace tamsevo {

std::string pictureDate() {
  const LocalTime now = localTimeNow();
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", now.year, now.month, now.day,
                now.hour, now.minute);
  return text;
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
