// The nine command-line options, their process-wide values and the command-line parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/base/result.h"

namespace tamsevo {

// -?: show the example line and the option list, then exit.
extern bool flagHelp;
// -q: keep the console out of the run log.
extern bool flagQuiet;
// -u: the domain name whose records are asked for.
extern std::string flagURL;
// -d: the resolver address; empty means the first system resolver.
extern std::string flagDNS;
// -v: 4 asks for A records, 6 for AAAA records.
extern int64_t flagIPv;
// -t: the DNS client's timeout in seconds.
extern int64_t flagTimeout;
// -p: the pause between requests in milliseconds.
extern int64_t flagPauseBetweenReqMs;
// -r: the number of further attempts after a failed request.
extern int64_t flagRetries;
// -s: skip certificate validation.
extern bool flagSkipVerify;

// The nine option values of one parse, each starting at its default.
struct Options {
  bool help = false;
  bool quiet = false;
  std::string url;
  std::string dns;
  int64_t ipv = 4;
  int64_t timeout = 1;
  int64_t pauseBetweenReqMs = 10;
  int64_t retries = 3;
  bool skipVerify = false;

  bool operator==(const Options&) const = default;
};

// What a parse of the command line leads to.
struct ParseOutcome {
  Options options;                // the values parsed so far (all of them when the run goes on)
  std::optional<int> exitStatus;  // set when the run ends here: 0 for help, 2 for an error
  std::string standardOutput;     // text for standard output (the example line of the help)
  std::string standardError;      // text for standard error (option list, usage, error line)
  std::vector<std::string> leftovers;  // the arguments after the last option
};

// Parses an argument vector whose first element is the program's path. Touches no global state.
ParseOutcome parseArguments(const std::vector<std::string>& args);

// Parses the process's command line into the flag variables. Returns std::nullopt when the run
// goes on; otherwise it has already printed help, usage or the error and returns the exit status.
std::optional<int> parseCommandLine(int argc, char** argv);

// Converts an option's integer text: optional sign, base prefix 0x/0o/0b or a leading 0 for octal,
// underscores between digits. The error message is "parse error" or "value out of range".
Result<int64_t> parseInteger(std::string_view text);

// Converts an option's boolean text (1 t T TRUE true True, 0 f F FALSE false False); the error
// message is "parse error".
Result<bool> parseBoolean(std::string_view text);

// The option list that help and the usage message print, one entry per option sorted by name.
std::string optionListText();

// The usage message: "Usage of <path>:" and the option list.
std::string usageText(std::string_view programPath);

// The help's example line, naming the program by the base name of its path, and an empty line.
std::string exampleLine(std::string_view programPath);

}  // namespace tamsevo
