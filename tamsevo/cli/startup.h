// The start-up of a run after the command line: the run log and the start-up lines.
#pragma once

namespace tamsevo {

// The product name and version in the first start-up line.
inline constexpr const char* kProductName = "Tamsevo";
inline constexpr const char* kProductVersion = "0.1";
// The run log's file in the working directory.
inline constexpr const char* kLogFileName = "logfile.log";

// Opens the run log on kLogFileName (quiet per flagQuiet); on failure ends the run through check
// with "can't initialize log: ...".
void openRunLog();

// Logs the name-and-version line, the command-line arguments (passwords hidden) and
// "Init completed".
void logStartupLines(int argc, char** argv);

}  // namespace tamsevo
