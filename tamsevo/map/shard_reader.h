// The records of a shard's file read place by place, in pieces, with the octets each took.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/map/grid/map_record.h"
#include "tamsevo/map/record_format.h"
#include "tamsevo/platform/files.h"

namespace tamsevo {

// One place as its file holds it: its own record, the records of the cells refined inside it,
// and their text.
struct ShardPlace {
  std::vector<MapRecord> records;
  std::string text;
};

class ShardReader {
 public:
  // Opens the records file, which must hold records of `format` (or nothing).
  static Result<ShardReader> open(const std::string& path, RecordFormat format);

  // The next place; nothing at the end of the file (a record cut short at its end is not read).
  Result<std::optional<ShardPlace>> nextPlace();
  // Whether octets are left after the last whole record read.
  bool cutShort() const { return ended_ && at_ < buffer_.size(); }

 private:
  ShardReader(FileReader file, std::string path, RecordFormat format)
      : file_(std::move(file)), path_(std::move(path)), format_(format) {}

  // The next record and its text, reading further pieces as they are needed.
  Result<bool> nextRecord(MapRecord& record, std::string& text);

  FileReader file_;
  std::string path_;
  RecordFormat format_;
  std::string buffer_;
  size_t at_ = 0;  // the first octet of the buffer not read as a record
  size_t records_ = 0;
  bool ended_ = false;
  std::optional<MapRecord> ahead_;  // a place's own record, read after the place before it
  std::string aheadText_;
};

}  // namespace tamsevo
