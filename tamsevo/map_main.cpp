// tamsevo-map: asks one resolver for a domain's addresses from every client subnet of a grid
// and writes one record per subnet, and optionally the picture of the map.
#include <string>
#include <vector>

#include "tamsevo/map/map_options.h"
#include "tamsevo/map/map_program.h"
#include "tamsevo/platform/process.h"

int main(int argc, char** argv) {
  using namespace tamsevo;
  guardStandardStreams();
  const MapParse parse = parseMapArguments(std::vector<std::string>(argv, argv + argc));
  if (parse.exitStatus) {
    writeStandard(StandardStream::Output, parse.standardOutput);
    writeStandard(StandardStream::Error, parse.standardError);
    return *parse.exitStatus;
  }
  return runMapProgram(parse.options);
}
