/*
 * Declares the merge command's options with CLI11, bound to the fields of the MergeOptions inside
 * the result, so that parsing fills the result in place. The program's path and the word merge are
 * dropped before parsing, and a list of two words or fewer leaves nothing to parse.
 */
#include "tamsevo/map/merge_options.h"

#include <CLI/CLI.hpp>
#include <utility>

#include "tamsevo/base/program_name.h"
#include "tamsevo/map/command_line.h"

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
  declareOutputs(app, {&options.output, &options.svg, &options.html, &options.layout});
  app.footer(
      "Exit status:\n"
      "  0  the shards are joined\n"
      "  1  the records or pictures could not be written\n"
      "  2  an unusable command line, or shards that are not every shard of one run, each\n"
      "     whole (finish one cut short with --resume)");
  // The words after the path and "merge".
  const std::vector<std::string> words(args.size() > 2 ? args.begin() + 2 : args.end(), args.end());
  // A value here means the program should end now, after --help or a usage error; its status and
  // texts are handed to the caller rather than printed. Otherwise exitStatus stays unset, which
  // tells the caller to go on.
  if (auto end = parseCommandLine(app, words, "tamsevo-map merge")) {
    parse.exitStatus = end->exitStatus;
    parse.standardOutput = std::move(end->standardOutput);
    parse.standardError = std::move(end->standardError);
  }
  return parse;
}

}  // namespace tamsevo
