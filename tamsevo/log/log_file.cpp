#include "tamsevo/log/log_file.h"

#include <cctype>
#include <vector>

#include "tamsevo/platform/files.h"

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

}  // namespace

std::string pathErrorText(std::string_view operation, std::string_view path, int errorNumber) {
  std::string reason = errorDescription(errorNumber);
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
    if (int reason = removeEntry(file); reason != 0) {
      return wrap("can't remove a file '" + file + "'",
                  Error(pathErrorText("remove", file, reason)));
    }
  }
  // Only a missing folder is made, one level deep; any other trouble shows when opening.
  std::string folder = folderOf(file);
  if (int reason = folder == "." ? 0 : makeMissingFolder(folder); reason != 0) {
    return Error("can't create a folder '" + folder +
                 "': " + pathErrorText("mkdir", folder, reason));
  }
  OpenedFile created = createFileForAppending(file);
  if (!created.ok()) {
    return Error("can't create a file '" + file +
                 "': " + pathErrorText("open", file, created.error));
  }
  return std::move(created.fd);
}

}  // namespace tamsevo
