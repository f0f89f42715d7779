/*
 * Chooses the board order, words the picture's date, and carries the SVG and HTML files from
 * opening to closing. PictureFiles::create() opens an output for each path given, and write()
 * later renders the same records into each open one. An output left empty by create() is skipped
 * by write().
 */
#include "tamsevo/map/picture_output.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "tamsevo/map/picture/picture_board.h"
#include "tamsevo/platform/files.h"

namespace tamsevo {

Result<BoardOrder> boardOrderOf(const std::string& layout, const Grid& grid) {
  // Any text but "hilbert" gives rows without an error.
  if (layout != "hilbert") return BoardOrder::kRows;
  if (grid.isDefault() || !hilbertFits(grid.size())) {
    std::string message =
        "--layout hilbert needs a grid of a power of two subnets (CIDR/LEN, or a list of 2^n); "
        "this grid has ";
    message += std::to_string(grid.size());
    return Error(message);
  }
  return BoardOrder::kHilbert;
}

std::string pictureDate() {
  return pictureDateText(localTimeNow());
}

std::string pictureDateText(const LocalTime& time) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", time.year, time.month, time.day,
                time.hour, time.minute);
  std::string date = text;
  if (time.offsetSeconds == 0) return date + " UTC";
  // The sign is printed separately, so an offset of -1800 seconds gives "-00:30", where the hours
  // alone would lose it.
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

Result<PictureFiles> PictureFiles::create(const std::string& svgPath, const std::string& htmlPath) {
  PictureFiles files;
  // The pairs hold pointers, so emplace() fills the members of files itself; a failure on the
  // second path also drops the output opened for the first.
  for (auto [path, file] : {std::pair{&svgPath, &files.svg_}, std::pair{&htmlPath, &files.html_}}) {
    if (path->empty()) continue;
    auto created = RecordOutput::toFile(*path);
    if (!created.ok()) return created.error();
    file->emplace(std::move(*created));
  }
  return files;
}

std::vector<std::string> PictureFiles::write(const std::vector<MapRecord>& records,
                                             const PictureInfo& info) {
  std::vector<std::string> failures;
  for (auto [file, render] : {std::pair{&svg_, &renderSvg}, std::pair{&html_, &renderHtml}}) {
    if (!*file) continue;
    (*file)->add(render(records, info));
    (*file)->flush();
    // A write error is reported instead of closing, so a file adds at most one text, and the loop
    // still goes on to the other file.
    if ((*file)->error()) {
      failures.push_back(*(*file)->error());
    } else if (Status closed = (*file)->close(); !closed.ok()) {
      failures.push_back(closed.error().message());
    }
  }
  return failures;
}

}  // namespace tamsevo
