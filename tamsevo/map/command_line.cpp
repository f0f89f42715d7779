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

void declareOutputs(CLI::App& app, const OutputOptions& outputs) {
  app.add_option("-o,--output", *outputs.records, "records file (default: standard output)");
  app.add_option("--svg", *outputs.svg, "write the picture as SVG to this file");
  app.add_option("--html", *outputs.html, "write the picture as one HTML file");
  app.add_option("--layout", *outputs.layout,
                 "the picture's cells: rows (in grid order, row by row) or hilbert (along a "
                 "Hilbert curve, for a grid of a power of two subnets)")
      ->check(CLI::IsMember({"rows", "hilbert"}))
      ->capture_default_str();
}

int endCommandLine(const CommandLineEnd& end) {
  writeStandard(StandardStream::Output, end.standardOutput);
  writeStandard(StandardStream::Error, end.standardError);
  return end.exitStatus;
}

}  // namespace tamsevo
