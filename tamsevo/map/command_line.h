// How tamsevo-map's command lines are read with CLI11, and how a parse that ends the program
// is told.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tamsevo {

// A command line's end before any run: its status and texts.
struct CommandLineEnd {
  int exitStatus = 0;  // 0 after --help or --version, 2 after a usage error
  std::string standardOutput;
  std::string standardError;
};

// Parses `args` (the words after the program's path and any command name, in order) into what
// `app` declares. Nothing when the program goes on to run; otherwise how it ends, a usage error
// worded as the program's other errors are ("PREFIX: what\nRun with --help ...").
std::optional<CommandLineEnd> parseCommandLine(CLI::App& app, std::vector<std::string> args,
                                               const std::string& prefix);

// Where the options of a run's outputs go: the records file, the pictures and their layout.
struct OutputOptions {
  std::string* records;
  std::string* svg;
  std::string* html;
  std::string* layout;
};

// Declares -o, --svg, --html and --layout, as tamsevo-map and its merge take them.
void declareOutputs(CLI::App& app, const OutputOptions& outputs);

// Writes a command line's end to the standard streams and gives its status.
int endCommandLine(const CommandLineEnd& end);

}  // namespace tamsevo
