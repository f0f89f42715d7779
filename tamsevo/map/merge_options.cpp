#include "tamsevo/map/merge_options.h"

#include <CLI/CLI.hpp>
#include <sstream>

#include "tamsevo/base/program_name.h"

namespace tamsevo {

MergeParse parseMergeArguments(const std::vector<std::string>& args) {
  MergeParse parse;
  MergeOptions& options = parse.options;
  const std::string program = args.empty() ? "tamsevo-map" : baseName(args.front());
  CLI::App app(
      "Joins the records files of a run's shards (tamsevo-map --shard I/N -o FILE) into the "
      "one record stream the unsharded run writes, and draws its pictures.",
      program + " merge");
  app.add_option("SHARD", options.shards,
                 "the records file of each shard, in any order; its description FILE.shard.json "
                 "beside it")
      ->required();
  app.add_option("-o,--output", options.output, "records file (default: standard output)");
  app.add_option("--svg", options.svg, "write the picture as SVG to this file");
  app.add_option("--html", options.html, "write the picture as one HTML file");
  app.footer(
      "Exit status:\n"
      "  0  the shards are joined\n"
      "  1  the records or pictures could not be written\n"
      "  2  an unusable command line, or shards that are not every shard of one run, each\n"
      "     whole (finish one cut short with --resume)");
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // CLI11 reads the arguments last first; the path and "merge" are not among them.
  for (int i = 0; i < 2 && !reversed.empty(); ++i) reversed.pop_back();
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = app.exit(error, out, err);
    parse.standardOutput = out.str();
    parse.exitStatus = status == 0 ? 0 : 2;
    parse.standardError = status == 0 ? err.str()
                                      : "tamsevo-map merge: " + std::string(error.what()) +
                                            "\nRun with --help for more information.\n";
  }
  return parse;
}

}  // namespace tamsevo
