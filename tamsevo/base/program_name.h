// The program's own name and version, as both programs show them.
#pragma once

#include <string>
#include <string_view>

namespace tamsevo {

// The product name and version.
inline constexpr const char* kProductName = "Tamsevo";
inline constexpr const char* kProductVersion = "0.1";

// The last element of a path, where slashes and backslashes both separate and a drive letter or
// network share prefix is dropped; "." for the empty path.
std::string baseName(std::string_view path);

}  // namespace tamsevo
