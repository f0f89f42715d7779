#include "tamsevo/map/map_program.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tamsevo/log/run_log.h"
#include "tamsevo/map/engine/map_run.h"
#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/map_inputs.h"
#include "tamsevo/map/picture_output.h"
#include "tamsevo/map/progress.h"
#include "tamsevo/map/record_format.h"
#include "tamsevo/map/record_output.h"
#include "tamsevo/platform/interrupts.h"
#include "tamsevo/platform/process.h"
#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/address/system_resolvers.h"
#include "tamsevo/query/message/address_text.h"
#include "tamsevo/query/transport/net/socket.h"
#include "tamsevo/query/transport/resolver_target.h"

namespace tamsevo {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
// Descriptors a lookup may hold at once (its connection, and a TCP fall-back or a redirect),
// and those the process keeps for itself (standard streams, output files, the trust store).
constexpr uint64_t kDescriptorsPerLookup = 2;
constexpr uint64_t kDescriptorsKept = 64;

// The transports' notices (time-outs, connections the server closed) have no place in a map's
// output: each record carries its own failure. They are dropped unless asked for.
class DiscardingSink final : public LogSink {
 public:
  void write(std::string_view) override {}
};

int usageError(const std::string& message) {
  writeStandard(StandardStream::Error,
                "tamsevo-map: " + message + "\nRun with --help for more information.\n");
  return kMapUsage;
}

void complain(const std::string& message) {
  writeStandard(StandardStream::Error, "tamsevo-map: " + message + "\n");
}

// A run as its checked command line describes it.
struct MapPlan {
  Grid grid;
  MapSettings settings;
  RecordOutput output;
  RecordFormat format = RecordFormat::JsonLines;
  PictureFiles pictures;
  bool showProgress = false;
};

// The resolver's address, its host name resolved now: a name that does not resolve is a usage
// error before a single query, and every connection of the run goes to the addresses found.
Result<ResolverAddress> resolverOf(const MapOptions& options) {
  auto text =
      options.resolver.empty() ? firstSystemResolver() : Result<std::string>(options.resolver);
  if (!text.ok()) return text.error();
  auto address = parseResolverAddress(*text);
  if (!address.ok()) return wrap("invalid resolver", address.error());
  if (!address->fixedIps.empty() || parseIpLiteral(address->host, address->port)) return address;
  auto found = resolverEndpoints(*address, options.timeout);
  if (!found.ok()) return wrap("resolver " + address->display(), found.error());
  for (const SocketAddress& endpoint : *found) {
    std::string ip = addressText(endpoint.ip());
    if (endpoint.scopeId() != 0) ip += "%" + std::to_string(endpoint.scopeId());
    address->fixedIps.push_back(std::move(ip));
  }
  return address;
}

MapSettings settingsOf(const MapOptions& options, ResolverAddress resolver) {
  MapSettings settings;
  settings.question.domain = options.domain;
  settings.question.resolver = resolver.display();
  settings.question.type = options.type == "AAAA" ? kTypeAAAA : kTypeA;
  settings.question.ednsSize = static_cast<uint16_t>(options.ednsSize);
  settings.question.retry = RetryRule{options.retries, 0};
  settings.resolver = std::move(resolver);
  settings.client.timeout = options.timeout;
  settings.client.skipVerify = options.insecure;
  // A scope beyond the family is told in the record, not refused with the whole reply.
  settings.client.unpack.keepScopeBeyondFamily = true;
  settings.client.notices = NoticeStyle::Plain;
  settings.parallel = options.parallel;
  settings.rate = options.rate;
  settings.prune = options.prune;
  settings.keepGoing = options.keepGoing;
  return settings;
}

// The plan of the options' run, or the usage error of the first input that is unusable. The
// output files are created here.
Result<MapPlan> planRun(const MapOptions& options) {
  if (Status domain = checkDomain(options.domain); !domain.ok()) return domain.error();
  auto grid = parseGrid(options.grid);
  if (!grid.ok()) return grid.error();
  if (Status distinct = checkDistinctOutputs(
          {{"-o", options.output}, {"--svg", options.svg}, {"--html", options.html}});
      !distinct.ok()) {
    return distinct.error();
  }
  auto resolver = resolverOf(options);
  if (!resolver.ok()) return resolver.error();
  auto output = options.output.empty() ? Result<RecordOutput>(RecordOutput())
                                       : RecordOutput::toFile(options.output);
  if (!output.ok()) return output.error();
  auto pictures = PictureFiles::create(options.svg, options.html);
  if (!pictures.ok()) return pictures.error();
  return MapPlan{
      std::move(*grid),     settingsOf(options, std::move(*resolver)),
      std::move(*output),   options.format == "csv" ? RecordFormat::Csv : RecordFormat::JsonLines,
      std::move(*pictures), !options.quiet && isTerminal(StandardStream::Error)};
}

// No more lookups at once than the process may hold descriptors for; says so when it lowers -j.
void fitToDescriptors(MapSettings& settings, std::optional<uint64_t> limit) {
  if (!limit || *limit <= kDescriptorsKept) return;
  const auto most = static_cast<int64_t>(
      std::max<uint64_t>(1, (*limit - kDescriptorsKept) / kDescriptorsPerLookup));
  if (settings.parallel <= most) return;
  complain("-j " + std::to_string(settings.parallel) + " lowered to " + std::to_string(most) +
           ": this process may open " + std::to_string(*limit) + " files at once");
  settings.parallel = most;
}

void drawProgress(const MapTally& tally, SteadyTime started) {
  const std::chrono::duration<double> age = std::chrono::steady_clock::now() - started;
  std::string line = "\r";
  line += progressText(tally, age.count());
  line += "\x1b[K";
  writeStandard(StandardStream::Error, line);
}

// What asking the grid gave.
struct GridOutcome {
  RunEnd end = RunEnd::kDone;
  std::vector<MapRecord> kept;  // every record gathered, when a picture is asked for
};

// Takes each record in grid order: written out, and kept when a picture is asked for.
std::function<void(MapRecord&&)> recordWriter(MapPlan& plan, GridOutcome& outcome) {
  return [&plan, &outcome, drawing = plan.pictures.any()](MapRecord&& record) {
    plan.output.add(recordLine(record, plan.format));
    if (drawing) outcome.kept.push_back(std::move(record));
  };
}

// After the grid: whole records that wait go out (after an early end too), and an early end's
// gathered records join the picture's.
void finishRecords(MapPlan& plan, const MapRun& run, GridOutcome& outcome) {
  plan.output.flush();
  if (plan.showProgress) writeStandard(StandardStream::Error, "\n");
  if (plan.pictures.any() && outcome.end != RunEnd::kDone) {
    for (MapRecord& record : run.unwritten()) outcome.kept.push_back(std::move(record));
  }
}

// The status of the run once the grid is over, before the pictures and the output's close; says
// on standard error why a run did not end well, in one line.
int statusOf(const MapPlan& plan, const MapRun& run, const GridOutcome& outcome) {
  if (plan.output.error()) {
    // A reader that went away (`| head`) ends the run quietly, as it ends other tools.
    if (!plan.output.readerGone()) complain(*plan.output.error());
    return kMapInterrupted;
  }
  switch (outcome.end) {
    case RunEnd::kStopped:
      return kMapInterrupted;
    case RunEnd::kLocalFault:
      complain(run.endReason());
      return kMapInterrupted;
    case RunEnd::kGaveUp:
      complain("gave up: " + run.endReason() + " (--keep-going asks every subnet all the same)");
      return kMapNoReply;
    case RunEnd::kDone:
      break;
  }
  if (run.tally().replied > 0) return kMapDone;
  complain("no subnet got a reply: " + std::to_string(run.tally().failed) +
           " lookups failed, the last with: " + run.lastError());
  return kMapNoReply;
}

}  // namespace

int runMapProgram(const MapOptions& options) {
  if (!options.verbose) runLog().setSink(std::make_unique<DiscardingSink>());
  auto plan = planRun(options);
  if (!plan.ok()) return usageError(plan.error().message());

  // A socket per worker: -j 1024 passes a soft limit of 1,024 descriptors.
  fitToDescriptors(plan->settings, raiseDescriptorLimit());
  // With standard output on the terminal too, records go out on a line of their own.
  if (plan->showProgress && isTerminal(StandardStream::Output)) {
    plan->output.beforeWrites([] { writeStandard(StandardStream::Error, "\r\x1b[K"); });
  }
  // The signals wait for the watcher from here on, before any other thread exists.
  registerInterrupts();
  GridOutcome outcome;
  MapRun* running = nullptr;
  auto flush = [&plan, &running] {
    plan->output.flush();
    if (plan->output.error()) running->stop();
  };
  MapRun run(plan->grid, plan->settings, recordWriter(*plan, outcome), flush,
             plan->showProgress ? std::function<void(const MapTally&, SteadyTime)>(drawProgress)
                                : nullptr);
  running = &run;
  // Never joined: the process ends by exitNow, whatever the watcher is doing.
  std::thread watcher([&run] {
    (void)waitForInterrupt();
    run.stop();
  });
  plan->output.add(recordsPreamble(plan->format));
  outcome.end = run.run();
  finishRecords(*plan, run, outcome);
  int status = statusOf(*plan, run, outcome);

  if (plan->pictures.any()) {
    PictureInfo info{options.domain, options.type, plan->settings.resolver.display(),
                     pictureDate(),  &plan->grid,  outcome.end != RunEnd::kDone};
    for (const std::string& failure : plan->pictures.write(outcome.kept, info)) {
      complain(failure);
      if (status == kMapDone) status = kMapInterrupted;
    }
  }
  if (Status closed = plan->output.close(); !closed.ok() && status == kMapDone) {
    complain(closed.error().message());
    status = kMapInterrupted;
  }
  // Lookups still in flight after an early end are not waited for.
  exitNow(status);
}

}  // namespace tamsevo
