// Records read back from a file tamsevo-map wrote, for a run that resumes it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tamsevo/base/result.h"
#include "tamsevo/map/grid/map_record.h"
#include "tamsevo/map/record_format.h"

namespace tamsevo {

// Walks the records of a file's text, in order: JSON lines, or CSV after its header line, the
// format told by the first line.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text);
  // Text that goes on, without a header, from `recordsBefore` records of a known format.
  RecordReader(std::string_view text, RecordFormat format, size_t recordsBefore)
      : text_(text), format_(format), line_(recordsBefore) {}

  RecordFormat format() const { return format_; }
  // The next whole record. Nothing at the end of the text or where its last record is cut short
  // (no line feed after it); an error for a whole line that is no record of ours.
  std::optional<Result<MapRecord>> next();
  // The octets of the text that the records read so far (and the header) take.
  size_t consumed() const { return consumed_; }
  // The records read, of this text and before it.
  size_t records() const { return line_; }

 private:
  std::string_view text_;
  RecordFormat format_ = RecordFormat::JsonLines;
  size_t consumed_ = 0;
  size_t line_ = 0;
};

}  // namespace tamsevo
