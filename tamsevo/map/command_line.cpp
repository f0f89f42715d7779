#include "tamsevo/map/command_line.h"

#include <CLI/CLI.hpp>
#include <sstream>
#include <utility>

#include "tamsevo/platform/process.h"

namespace tamsevo {

std::optional<CommandLineEnd> parseCommandLine(CLI::App& app, std::vector<std::string> args,
                                               const std::string& prefix) {
  // CLI11 reads the arguments last first.
  std::vector<std::string> reversed(std::make_move_iterator(args.rbegin()),
                                    std::make_move_iterator(args.rend()));
  try {
    app.parse(reversed);
    return std::nullopt;
  } catch (const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = app.exit(error, out, err);
    if (status == 0) return CommandLineEnd{0, out.str(), err.str()};
    return CommandLineEnd{2, out.str(),
                          prefix + ": " + error.what() + "\nRun with --help for more information.\n"};
  }
}

int endCommandLine(const CommandLineEnd& end) {
  writeStandard(StandardStream::Output, end.standardOutput);
  writeStandard(StandardStream::Error, end.standardError);
  return end.exitStatus;
}

}  // namespace tamsevo
