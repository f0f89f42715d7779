// The run log's file on disk: making way for it, its folder, and opening it for appending.
#pragma once

#include <string>
#include <string_view>

#include "tamsevo/base/result.h"
#include "tamsevo/platform/unique_fd.h"

namespace tamsevo {

// A failed file operation's text: "<operation> <path>: <system's reason>", e.g.
// "remove logfile.log: directory not empty".
std::string pathErrorText(std::string_view operation, std::string_view path, int errorNumber);

// Clears the way for the file (removing a file, a link or an empty folder of that name), creates
// its missing folder and creates the file afresh for appending, never through a link. Returns the
// open file.
Result<UniqueFd> openLogFile(const std::string& file);

}  // namespace tamsevo
