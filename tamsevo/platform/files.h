// Files and descriptors: the run log's file operations and its writes to the console and file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/base/saturating.h"
#include "tamsevo/platform/unique_fd.h"

namespace tamsevo {

// The system's description of an error number, without a change of case ("No such file or
// directory"); "errno N" for a number it does not know.
std::string errorDescription(int errorNumber);

// Whether an entry of that name exists: the entry itself, a link (dangling or not) included,
// and never what a link points to.
bool entryExists(const std::string& path);

// Removes a file, a link or an empty folder; the error is the system's error number.
int removeEntry(const std::string& path);

// Makes the folder when nothing of that name exists; 0, or the system's error number.
int makeMissingFolder(const std::string& path);

// A file opened for writing: its descriptor, or the system's error number.
struct OpenedFile {
  UniqueFd fd;
  int error = 0;  // when fd holds no descriptor

  bool ok() const { return fd.get() >= 0; }
};

// Creates the file anew for appending, as bytes without translation, not inherited by child
// processes: fails (EEXIST) when anything has that name, so the open never follows a link nor
// opens a file that someone else made.
OpenedFile createFileForAppending(const std::string& path);

// Opens the file for writing, created when missing and emptied when present, as bytes without
// translation, not inherited by child processes.
OpenedFile createFileForWriting(const std::string& path);

// Opens an existing file to go on writing it after its first `keep` octets: what follows them
// is cut off, and writes append. As bytes without translation, not inherited.
OpenedFile openToAppendAfter(const std::string& path, uint64_t keep);

// One write to a descriptor, retried when interrupted.
struct DescriptorWrite {
  long long written;  // octets taken, or -1
  int error;          // the error number when written is -1
};
DescriptorWrite writeOnce(int fd, std::string_view bytes);

// The most parts that writeGathered takes at once.
size_t maxGatheredParts();

// The parts in order with one system call (writev), retried when interrupted.
DescriptorWrite writeGathered(int fd, const std::vector<std::string_view>& parts);

// Whether a write error means the descriptor takes nothing more (the reader gone, the device
// full, an I/O error, a bad descriptor) rather than that it is full for now.
bool isLastingWriteError(int error);

// Whether a write error means that the pipe's reader has gone (EPIPE).
bool isReaderGone(int error);

// The path made absolute, its links and "." and ".." resolved as far as it exists: two paths
// of one file give the same text. The path itself when that cannot be worked out.
std::string canonicalPath(const std::string& path);

// Octets that a pipe which says it takes data takes whole without blocking (PIPE_BUF).
size_t atomicWriteSize();

// What waiting for a descriptor to take data found.
enum class Writability { Ready, NotYet, Failed, WaitError };

// Waits until the descriptor takes data, fails (an error or a hang-up), or the milliseconds
// pass. Descriptors that cannot be waited for (Windows) are always Ready.
Writability waitWritable(int fd, int milliseconds);

// The whole content of a file; nothing when it does not exist. Errors read "opening PATH:
// reason" or "reading PATH: reason".
Result<std::optional<std::string>> readFileIfPresent(const std::string& path);

// A file read from start to end in pieces, so that one larger than memory can be walked.
class FileReader {
 public:
  // Opens the file; "opening PATH: reason" when it cannot be.
  static Result<FileReader> open(const std::string& path);
  FileReader(FileReader&&) noexcept;
  FileReader& operator=(FileReader&&) noexcept;
  ~FileReader();

  // Appends up to `most` further octets to `into`; gives how many (0 at the end), or "reading
  // PATH: reason".
  Result<size_t> readSome(std::string& into, size_t most);

 private:
  FileReader(void* file, std::string path) : file_(file), path_(std::move(path)) {}
  void* file_ = nullptr;  // the C library's FILE
  std::string path_;
};

// The wall clock in the system's local time zone.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;  // month 1 to 12
  long nanoseconds = 0;
  long offsetSeconds = 0;  // east of UTC
  std::string zone;        // the zone's abbreviation; may be empty
};
LocalTime localTimeNow();

}  // namespace tamsevo
