// tamsevo-map: asks one resolver for a domain's addresses from every client subnet of a grid
// and writes one record per subnet, and optionally the picture of the map; "tamsevo-map merge"
// joins the records of a run's shards.
#include <string>
#include <vector>

#include "tamsevo/map/command_line.h"
#include "tamsevo/map/map_options.h"
#include "tamsevo/map/map_program.h"
#include "tamsevo/map/merge_options.h"
#include "tamsevo/map/merge_program.h"
#include "tamsevo/platform/process.h"

int main(int argc, char** argv) {
  using namespace tamsevo;
  guardStandardStreams();
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "merge") {
    const MergeParse merge = parseMergeArguments(args);
    if (merge.exitStatus) {
      return endCommandLine({*merge.exitStatus, merge.standardOutput, merge.standardError});
    }
    return runMergeProgram(merge.options);
  }
  const MapParse parse = parseMapArguments(args);
  if (parse.exitStatus) {
    return endCommandLine({*parse.exitStatus, parse.standardOutput, parse.standardError});
  }
  return runMapProgram(parse.options);
}
