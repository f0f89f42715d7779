/*
 * Wraps the system's file calls in one interface for Windows and POSIX systems: reading whole
 * files or pieces, creating, removing, appending, and writing to descriptors, plus the local time.
 * Shared code comes first, then each platform's own version of the same functions. Errors are
 * taken from errno right after the failing call, before another call can change it, and are
 * returned as an Error or as a number with 0 for success. The write functions make one successful
 * system call at most, so callers must carry on after a short count.
 */
#include "tamsevo/platform/files.h"

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

namespace tamsevo {
namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The calendar fields of a broken-down local time.
LocalTime calendarFields(const std::tm& local) {
  // std::tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. The
  // nanoseconds and the offset are left to localTimeNow.
  LocalTime time;
  time.year = local.tm_year + 1900;
  time.month = local.tm_mon + 1;
  time.day = local.tm_mday;
  time.hour = local.tm_hour;
  time.minute = local.tm_min;
  time.second = local.tm_sec;
  return time;
}

// What an open call gave: the descriptor, or -1 with the error number in errno.
OpenedFile opened(int fd) {
  // Call it directly on the result of an open call, while errno is still that call's.
  OpenedFile file{UniqueFd(fd), 0};
  if (fd < 0) file.error = errno;
  return file;
}

}  // namespace

Result<std::optional<std::string>> readFileIfPresent(const std::string& path) {
#ifdef _WIN32
  FilePtr file(std::fopen(path.c_str(), "rbN"));  // N: not inherited by child processes
#else
  FilePtr file(std::fopen(path.c_str(), "re"));
#endif
  if (!file) {
    // Only a missing file counts as absent; one that may not be read is an error, and an empty one
    // gives an empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return Error("opening " + path + ": " + std::strerror(errno));
  }
  std::string content;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) {
    content.append(buffer, n);
  }
  // fread returns 0 both at the end and on failure; ferror tells them apart.
  if (std::ferror(file.get())) return Error("reading " + path + ": " + std::strerror(errno));
  return std::optional<std::string>(std::move(content));
}

Result<FileReader> FileReader::open(const std::string& path) {
#ifdef _WIN32
  FILE* file = std::fopen(path.c_str(), "rbN");
#else
  FILE* file = std::fopen(path.c_str(), "re");
#endif
  if (!file) return Error("opening " + path + ": " + std::strerror(errno));
  return FileReader(file, path);
}

// The source is left with a null pointer, so its destructor does not close the file a second time.
FileReader::FileReader(FileReader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), path_(std::move(other.path_)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  // Without this check, moving a reader onto itself would close its file and keep the dead
  // pointer.
  if (this != &other) {
    if (file_) std::fclose(static_cast<FILE*>(file_));
    file_ = std::exchange(other.file_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileReader::~FileReader() {
  if (file_) std::fclose(static_cast<FILE*>(file_));
}

// Appends to what the string holds: with 300 octets there, most at 1000 and 200 read, it grows to
// 1300 and is cut back to 500. A result of 0 is the end of the file, and an error leaves the
// string's content as it was.
Result<size_t> FileReader::readSome(std::string& into, size_t most) {
  FILE* file = static_cast<FILE*>(file_);
  const size_t had = into.size();
  into.resize(had + most);
  const size_t n = std::fread(into.data() + had, 1, most, file);
  into.resize(had + n);
  if (n == 0 && std::ferror(file)) return Error("reading " + path_ + ": " + std::strerror(errno));
  return n;
}

// The numbers excluded here mean that the same write may succeed later: the descriptor is full for
// now, or a signal came first.
bool isLastingWriteError(int error) {
  return error != EAGAIN && error != EWOULDBLOCK && error != EINTR;
}

// EPIPE says that the other end of a pipe or socket is closed. POSIX systems also raise SIGPIPE,
// which ends a process that has not arranged otherwise before it sees this number.
bool isReaderGone(int error) { return error == EPIPE; }

std::string canonicalPath(const std::string& path) {
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  if (failed) return path;
  // Links are resolved in the part of the path that exists and the rest is only normalized, so a
  // file not yet created has a canonical path too.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, failed);
  if (failed) return absolute.string();
  return resolved.string();
}

#ifdef _WIN32

std::string errorDescription(int errorNumber) {
  return std::strerror(errorNumber);
}

bool entryExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

int removeEntry(const std::string& path) {
  if (_unlink(path.c_str()) == 0) return 0;
  // Windows refuses to remove a read-only file, which POSIX systems remove like any other.
  if (errno == EACCES && _chmod(path.c_str(), _S_IREAD | _S_IWRITE) == 0 &&
      _unlink(path.c_str()) == 0) {
    return 0;
  }
  // Kept because _rmdir sets errno anew.
  const int unlinkError = errno;
  if (_rmdir(path.c_str()) == 0) return 0;
  // rmdir of anything but a folder fails; then unlink's reason is the real one.
  const DWORD attributes = GetFileAttributesA(path.c_str());
  // GetFileAttributesA reports through GetLastError, so errno still holds _rmdir's reason, such as
  // a folder that is not empty.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return errno;
  }
  return unlinkError;
}

int makeMissingFolder(const std::string& path) {
  if (entryExists(path)) return 0;
  return _mkdir(path.c_str()) == 0 ? 0 : errno;
}

// With _O_EXCL an existing file is refused, not appended to, and _O_BINARY keeps line feeds from
// becoming CR LF pairs.
OpenedFile createFileForAppending(const std::string& path) {
  return opened(_open(path.c_str(),
                      _O_WRONLY | _O_APPEND | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                      _S_IREAD | _S_IWRITE));
}

OpenedFile createFileForWriting(const std::string& path) {
  return opened(_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                      _S_IREAD | _S_IWRITE));
}

OpenedFile openToAppendAfter(const std::string& path, uint64_t keep) {
  OpenedFile file = opened(_open(path.c_str(), _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT));
  // Sets the length to keep octets, so the next write lands right behind them; a shorter file is
  // filled up with zeros.
  if (file.ok() && _chsize_s(file.fd.get(), static_cast<long long>(keep)) != 0) {
    // Saved before the descriptor is closed, as closing may change errno.
    file.error = errno;
    (void)file.fd.reset();
  }
  return file;
}

DescriptorWrite writeOnce(int fd, std::string_view bytes) {
  // _write takes an unsigned count but returns an int, so one call is held to 1 GiB: 3 GiB take at
  // least three calls.
  const unsigned size = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<unsigned>(bytes.size());
  const int written = _write(fd, bytes.data(), size);
  return {written, written < 0 ? errno : 0};
}

size_t maxGatheredParts() {
  return 1024;
}

// Windows has no gathered write for descriptors: the parts are joined and written at once.
DescriptorWrite writeGathered(int fd, const std::vector<std::string_view>& parts) {
  std::string joined;
  for (std::string_view part : parts) joined += part;
  return writeOnce(fd, joined);
}

size_t atomicWriteSize() {
  return 4096;
}

// Reports readiness without looking at the descriptor, so a write after it may block.
Writability waitWritable(int, int) {
  return Writability::Ready;
}

LocalTime localTimeNow() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  // 100-nanosecond ticks since 1601 to seconds and nanoseconds since 1970.
  const unsigned long long ticks =
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32 | now.dwLowDateTime) -
      116444736000000000ULL;
  // With 12,345,678 ticks, 1 is the whole second and the 2,345,678 left over, times 100, are
  // 234,567,800 nanoseconds.
  const std::time_t seconds = static_cast<std::time_t>(ticks / 10'000'000ULL);
  std::tm local{};
  localtime_s(&local, &seconds);
  LocalTime time = calendarFields(local);
  time.nanoseconds = static_cast<long>(ticks % 10'000'000ULL * 100);
  // _mkgmtime reads the local fields as if they were UTC, so the difference is the offset: 7200
  // two hours east of UTC, summer time included. It works on a copy because it may rewrite its
  // argument.
  std::tm asUtc = local;
  time.offsetSeconds = static_cast<long>(_mkgmtime(&asUtc) - seconds);
  return time;  // Windows' zone names are long words, not abbreviations: the offset stands in
}

#else

std::string errorDescription(int errorNumber) {
  // The description is null for a number the C library does not know; then the number itself is
  // shown.
  if (const char* description = strerrordesc_np(errorNumber)) return description;
  return "errno " + std::to_string(errorNumber);
}

bool entryExists(const std::string& path) {
  struct stat status {};
  // lstat does not follow links, so a link whose target is gone still counts as an entry.
  return ::lstat(path.c_str(), &status) == 0;
}

// A read-only file needs no special care: unlinking depends on the folder's permissions alone.
int removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return 0;
  // Kept because rmdir sets errno anew.
  const int unlinkError = errno;
  if (::rmdir(path.c_str()) == 0) return 0;
  // rmdir of anything but a folder says ENOTDIR; then unlink's reason is the real one.
  return errno == ENOTDIR ? unlinkError : errno;
}

int makeMissingFolder(const std::string& path) {
  struct stat status {};
  // Only ENOENT leads to mkdir; whatever else exists at the path gives 0, a plain file included.
  // One level is made, so the parent must exist.
  if (::stat(path.c_str(), &status) == 0 || errno != ENOENT) return 0;
  return ::mkdir(path.c_str(), 0755) == 0 ? 0 : errno;
}

// O_EXCL refuses an existing entry with EEXIST, a link included, so writing starts in a new file.
// The umask may take away from 0644.
OpenedFile createFileForAppending(const std::string& path) {
  return opened(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

OpenedFile createFileForWriting(const std::string& path) {
  return opened(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// Without O_CREAT a missing file is an error. ftruncate cuts the file to keep octets or fills it
// up with zeros, and O_APPEND then writes behind them.
OpenedFile openToAppendAfter(const std::string& path, uint64_t keep) {
  OpenedFile file = opened(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (file.ok() && ::ftruncate(file.fd.get(), static_cast<off_t>(keep)) != 0) {
    file.error = errno;
    (void)file.fd.reset();
  }
  return file;
}

DescriptorWrite writeOnce(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    // EINTR means that a signal came before anything was written, so repeating cannot write octets
    // twice. Other errors go back to the caller, EAGAIN among them.
    if (written >= 0 || errno != EINTR) return {written, written < 0 ? errno : 0};
  }
}

size_t maxGatheredParts() {
  // writev refuses more parts than this with EINVAL, so callers must split longer lists.
  return IOV_MAX;
}

DescriptorWrite writeGathered(int fd, const std::vector<std::string_view>& parts) {
  std::vector<iovec> vectors;
  vectors.reserve(parts.size());
  for (std::string_view part : parts)
    vectors.push_back({const_cast<char*>(part.data()), part.size()});
  for (;;) {
    // The count covers all parts together and may end inside one: 15 written of parts of 10 and 20
    // octets leaves 15 of the second.
    const ssize_t written = ::writev(fd, vectors.data(), static_cast<int>(vectors.size()));
    if (written >= 0 || errno != EINTR) return {written, written < 0 ? errno : 0};
  }
}

size_t atomicWriteSize() {
  // POSIX keeps a write to a pipe of up to this many octets in one piece, unmixed with other
  // writers' output.
  return PIPE_BUF;
}

Writability waitWritable(int fd, int milliseconds) {
  for (;;) {
    pollfd state{fd, POLLOUT, 0};
    const int polled = poll(&state, 1, milliseconds);
    // A signal starts the wait over with the full time, so the call can last longer than
    // milliseconds.
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return Writability::WaitError;
    // Looked at before POLLOUT because both can be set at once, as on a pipe whose reader is gone.
    if (polled > 0 && (state.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return Writability::Failed;
    }
    return polled > 0 && (state.revents & POLLOUT) != 0 ? Writability::Ready : Writability::NotYet;
  }
}

LocalTime localTimeNow() {
  std::timespec now{};
  // One clock reading gives both the seconds and the nanoseconds, so the two cannot fall on
  // different sides of a second's change.
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  LocalTime time = calendarFields(local);
  time.nanoseconds = now.tv_nsec;
  time.offsetSeconds = local.tm_gmtoff;
  if (local.tm_zone != nullptr) time.zone = local.tm_zone;
  return time;
}

#endif

}  // namespace tamsevo
