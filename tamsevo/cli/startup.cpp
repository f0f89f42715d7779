#include "tamsevo/cli/startup.h"

#include <string>
#include <vector>

#include "tamsevo/cli/exit.h"
#include "tamsevo/cli/options.h"
#include "tamsevo/log/quote.h"
#include "tamsevo/log/redact.h"
#include "tamsevo/log/run_log.h"

namespace tamsevo {

void openRunLog() {
  Status opened = createLog(kLogFileName, flagQuiet);
  if (opened) return;
  const Error error = wrap("can't initialize log", opened.error());
  check(&error);
}

void logStartupLines(int argc, char** argv) {
  logf("%s v%s\n", kProductName, kProductVersion);
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(redactPassword(argv[i]));
  logText("\nCommand-line arguments: " + quoteList(arguments));
  logText("\nInit completed\n");
}

}  // namespace tamsevo
