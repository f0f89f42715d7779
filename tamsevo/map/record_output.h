// Where a map's records go: standard output or a file, written in whole records.
#pragma once

#include <optional>
#include <string>

#include "tamsevo/base/result.h"
#include "tamsevo/platform/unique_fd.h"

namespace tamsevo {

class RecordOutput {
 public:
  // Standard output.
  RecordOutput();
  // The file at `path`, created or emptied; a usage error names it when it cannot be.
  static Result<RecordOutput> toFile(const std::string& path);

  // Takes a record's text; they go out in chunks.
  void add(const std::string& text);
  // Writes what has been taken, unless an earlier write failed.
  void flush();
  // The first write's failure, "writing NAME: reason".
  const std::optional<std::string>& error() const { return error_; }
  // Closes a file; "closing NAME: reason" when that fails.
  Status close();

 private:
  RecordOutput(UniqueFd file, std::string name);

  UniqueFd file_;  // none for standard output
  int fd_;
  std::string name_;
  std::string pending_;
  std::optional<std::string> error_;
};

// Writes a whole file; gives the error text when it cannot ("creating PATH: reason", ...).
std::optional<std::string> writeWholeFile(const std::string& path, const std::string& content);

}  // namespace tamsevo
