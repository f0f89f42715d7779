#include "tamsevo/log/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tamsevo {
namespace {

// Lexically cleans a path of slash-separated elements: no empty or "." elements, ".." resolved
// where it can be; "." when nothing remains.
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == ".." && !elements.empty() && elements.back() != "..") {
      elements.pop_back();
      continue;
    }
    if (element == ".." && rooted) continue;
    elements.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += elements[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

// The folder part of a file name: everything before its last slash, cleaned; "." without one.
std::string folderOf(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(std::string_view(file).substr(0, slash + 1));
}

// Removes a file, a link or an empty folder. A read-only file needs no special care: unlinking
// depends on the folder's permissions alone.
Status removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int unlinkError = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir of anything but a folder says ENOTDIR; then unlink's reason is the real one.
  int reason = errno == ENOTDIR ? unlinkError : errno;
  return Error(pathErrorText("remove", path, reason));
}

// Whether an entry of that name exists: the entry itself, a link (dangling or not) included,
// and never what a link points to.
bool entryExists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Creates the file anew for appending: fails (EEXIST) when anything has taken the name since it
// was cleared, so the open never follows a link nor opens a file that someone else made.
int createFileForAppending(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0644);
}

}  // namespace

std::string pathErrorText(std::string_view operation, std::string_view path, int errorNumber) {
  std::string reason;
  if (const char* description = strerrordesc_np(errorNumber)) {
    reason = description;
  } else {
    reason = "errno " + std::to_string(errorNumber);
  }
  // The system's reasons start with a capital; in these messages they read in lower case.
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return text;
}

Result<UniqueFd> openLogFile(const std::string& file) {
  if (entryExists(file)) {
    Status removed = removeEntry(file);
    if (!removed) return wrap("can't remove a file '" + file + "'", removed.error());
  }
  // Only a missing folder is made, one level deep; any other trouble shows when opening.
  std::string folder = folderOf(file);
  struct stat status {};
  if (folder != "." && ::stat(folder.c_str(), &status) != 0 && errno == ENOENT &&
      ::mkdir(folder.c_str(), 0755) != 0) {
    int reason = errno;
    return Error("can't create a folder '" + folder +
                 "': " + pathErrorText("mkdir", folder, reason));
  }
  int fd = createFileForAppending(file);
  if (fd < 0) {
    int reason = errno;
    return Error("can't create a file '" + file + "': " + pathErrorText("open", file, reason));
  }
  return UniqueFd(fd);
}

}  // namespace tamsevo
