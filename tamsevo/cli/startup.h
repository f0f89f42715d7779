// The start-up of a run after the command line: the run log and the start-up lines.
#pragma once

#include "tamsevo/base/program_name.h"

namespace tamsevo {

// The run log's file in the working directory.
inline constexpr const char* kLogFileName = "logfile.log";

// Opens the run log on kLogFileName (quiet per flagQuiet); on failure ends the run through check
// with "can't initialize log: ...".
void openRunLog();

// Logs the name-and-version line, the command-line arguments (passwords hidden) and
// "Init completed".
void logStartupLines(int argc, char** argv);

}  // namespace tamsevo
