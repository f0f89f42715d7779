// Tamsevo: asks one resolver for a domain's addresses from 676 client subnets and reports the
// distinct answers.
#include "tamsevo/cli/exit.h"
#include "tamsevo/cli/options.h"
#include "tamsevo/cli/startup.h"
#include "tamsevo/platform/process.h"
#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/sweep/sweep.h"

int main(int argc, char** argv) {
  using namespace tamsevo;
  guardStandardStreams();
  if (auto status = parseCommandLine(argc, argv)) return *status;
  // An early exit reports what the lookups have found by then.
  setReportPrinter([ipVersion = flagIPv] { reportSoFar(ipVersion); });
  openRunLog();
  logStartupLines(argc, argv);

  LookupSettings settings;
  settings.domain = flagURL;
  // Parsed here once; a -d that does not parse fails every lookup, each with its own line.
  if (!flagDNS.empty()) settings.resolver = parseResolverAddress(flagDNS);
  settings.ipVersion = flagIPv;
  settings.timeout = flagTimeout;
  settings.pauseMs = flagPauseBetweenReqMs;
  settings.retries = flagRetries;
  settings.skipVerify = flagSkipVerify;
  runMainRoutine(settings);
}
