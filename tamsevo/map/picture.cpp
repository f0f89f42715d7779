// STAND-IN on the map-core branch only (see picture.h): writes a bare document naming what it
// would show, so the call site and the files' writing can be tested. Not the picture.
#include "tamsevo/map/picture.h"

namespace tamsevo {

std::string renderSvg(const std::vector<MapRecord>& records, const PictureInfo& info) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\"><!-- stand-in: " +
         std::to_string(records.size()) + " records, " + info.type + " --></svg>\n";
}

std::string renderHtml(const std::vector<MapRecord>& records, const PictureInfo& info) {
  return "<!DOCTYPE html><html><body>" + renderSvg(records, info) + "</body></html>\n";
}

}  // namespace tamsevo
