#include "tamsevo/base/program_name.h"

#include <cctype>

namespace tamsevo {
namespace {

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

bool startsWithFolded(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = path[i];
    char b = prefix[i];
    if (isSeparator(a) && isSeparator(b)) continue;
    if (std::tolower(static_cast<unsigned char>(a)) != std::tolower(static_cast<unsigned char>(b)))
      return false;
  }
  return true;
}

// The length of a network share prefix "host\share" that begins at from.
size_t shareLength(std::string_view path, size_t from) {
  int separators = 0;
  for (size_t i = from; i < path.size(); ++i) {
    if (isSeparator(path[i]) && ++separators == 2) return i;
  }
  return path.size();
}

// The length of a leading volume name: a drive letter with its colon, a \\host\share prefix, or
// a device prefix such as \\.\X, \\?\X or \\.\UNC\host\share.
size_t volumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.empty() || !isSeparator(path[0])) return 0;
  if (startsWithFolded(path, "\\\\.\\UNC")) return shareLength(path, 8);
  if (startsWithFolded(path, "\\\\.") || startsWithFolded(path, "\\\\?") ||
      startsWithFolded(path, "\\??")) {
    if (path.size() == 3) return 3;
    size_t end = 4;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    return end;
  }
  if (path.size() >= 2 && isSeparator(path[1])) return shareLength(path, 2);
  return 0;
}

}  // namespace

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeNameLength(path));
  size_t last = path.find_last_of("/\\");
  if (last != std::string_view::npos) path.remove_prefix(last + 1);
  if (path.empty()) return "\\";
  return std::string(path);
}

}  // namespace tamsevo
