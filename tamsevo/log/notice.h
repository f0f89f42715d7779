// The DNS client's own notices in the run log: "LEVEL message key=value ...".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsevo {

// Formats one notice line (without the line feed); a value is quoted when it is empty or
// holds a blank, "=", a double quote or a character that cannot be printed.
std::string formatNotice(std::string_view level, std::string_view message,
                         const std::vector<std::pair<std::string, std::string>>& fields);

// Writes the notice to the run log as one line.
void logNotice(std::string_view level, std::string_view message,
               const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace tamsevo
