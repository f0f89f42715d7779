// Where a map's records go: standard output or a file, written in whole records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "tamsevo/base/result.h"
#include "tamsevo/map/grid/map_record.h"
#include "tamsevo/map/record_format.h"
#include "tamsevo/platform/unique_fd.h"

namespace tamsevo {

class RecordOutput {
 public:
  // Standard output.
  RecordOutput();
  // The file at `path`, created or emptied; a usage error names it when it cannot be.
  static Result<RecordOutput> toFile(const std::string& path);
  // The file at `path`, written on after its first `keep` octets (what follows is cut off).
  static Result<RecordOutput> appendingTo(const std::string& path, uint64_t keep);

  // Takes a record's text; they go out in chunks.
  void add(const std::string& text);
  // Takes a record, written in place in the chunk.
  void add(const MapRecord& record, RecordFormat format);
  // Writes what has been taken, unless an earlier write failed.
  void flush();
  // Called before each write that follows a pause, as to clear a progress line that shares the
  // terminal.
  void beforeWrites(std::function<void()> hook) { beforeWrite_ = std::move(hook); }
  // The first write's failure, "writing NAME: reason".
  const std::optional<std::string>& error() const { return error_; }
  // Whether that failure was the reader of a pipe going away, as `| head` does.
  bool readerGone() const { return readerGone_; }
  // Closes a file; "closing NAME: reason" when that fails.
  Status close();

 private:
  RecordOutput(UniqueFd file, std::string name);

  UniqueFd file_;  // none for standard output
  int fd_;
  std::string name_;
  std::string pending_;
  std::function<void()> beforeWrite_;
  std::optional<std::string> error_;
  bool readerGone_ = false;
};

}  // namespace tamsevo
