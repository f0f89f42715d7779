#include "tamsevo/map/map_program.h"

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
#include "tamsevo/map/picture_output.h"
#include "tamsevo/map/progress.h"
#include "tamsevo/map/record_format.h"
#include "tamsevo/map/record_output.h"
#include "tamsevo/platform/interrupts.h"
#include "tamsevo/platform/process.h"
#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/address/system_resolvers.h"

namespace tamsevo {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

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
  PicturePaths pictures;
  bool showProgress = false;
};

// The plan of the options' run, or the usage error of the first option that is unusable.
Result<MapPlan> planRun(const MapOptions& options) {
  auto grid = parseGrid(options.grid);
  if (!grid.ok()) return grid.error();
  auto text =
      options.resolver.empty() ? firstSystemResolver() : Result<std::string>(options.resolver);
  if (!text.ok()) return text.error();
  auto resolver = parseResolverAddress(*text);
  if (!resolver.ok()) return wrap("invalid resolver", resolver.error());
  auto output = options.output.empty() ? Result<RecordOutput>(RecordOutput())
                                       : RecordOutput::toFile(options.output);
  if (!output.ok()) return output.error();

  MapSettings settings;
  settings.question.domain = options.domain;
  settings.question.type = options.type == "AAAA" ? kTypeAAAA : kTypeA;
  settings.question.retry = RetryRule{options.retries, 0};
  settings.resolver = std::move(*resolver);
  settings.client.timeout = options.timeout;
  settings.client.skipVerify = options.insecure;
  settings.parallel = options.parallel;
  settings.rate = options.rate;
  settings.prune = options.prune;
  return MapPlan{std::move(*grid),
                 std::move(settings),
                 std::move(*output),
                 options.format == "csv" ? RecordFormat::Csv : RecordFormat::JsonLines,
                 PicturePaths{options.svg, options.html},
                 !options.quiet && isTerminal(StandardStream::Error)};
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
  bool stopped = false;
  std::vector<MapRecord> kept;  // every record gathered, when a picture is asked for
};

// Takes each record in grid order: written out, and kept when a picture is asked for.
std::function<void(MapRecord&&)> recordWriter(MapPlan& plan, GridOutcome& outcome) {
  return [&plan, &outcome, drawing = plan.pictures.any()](MapRecord&& record) {
    plan.output.add(recordLine(record, plan.format));
    if (drawing) outcome.kept.push_back(std::move(record));
  };
}

// After the grid: whole records that wait go out (after a stop too), and a stopped run's
// gathered records join the picture's.
void finishRecords(MapPlan& plan, const MapRun& run, GridOutcome& outcome) {
  plan.output.flush();
  if (plan.showProgress) writeStandard(StandardStream::Error, "\n");
  if (plan.pictures.any() && outcome.stopped) {
    for (MapRecord& record : run.unwritten()) outcome.kept.push_back(std::move(record));
  }
}

// The status of the run once the grid is over, before the pictures and the output's close.
int statusOf(const MapPlan& plan, const MapRun& run, const GridOutcome& outcome) {
  if (plan.output.error()) {
    complain(*plan.output.error());
    return kMapInterrupted;
  }
  if (outcome.stopped) return kMapInterrupted;
  if (run.tally().replied == 0) return kMapNoReply;
  return kMapDone;
}

}  // namespace

int runMapProgram(const MapOptions& options) {
  if (!options.verbose) runLog().setSink(std::make_unique<DiscardingSink>());
  auto plan = planRun(options);
  if (!plan.ok()) return usageError(plan.error().message());

  // A socket per worker: -j 1024 passes a soft limit of 1,024 descriptors.
  raiseDescriptorLimit();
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
  outcome.stopped = run.run();
  finishRecords(*plan, run, outcome);
  int status = statusOf(*plan, run, outcome);

  if (plan->pictures.any()) {
    PictureInfo info{options.domain, options.type, plan->settings.resolver.display(), pictureDate(),
                     &plan->grid, outcome.stopped};
    for (const std::string& failure : writePictures(plan->pictures, outcome.kept, info)) {
      complain(failure);
      if (status == kMapDone) status = kMapInterrupted;
    }
  }
  if (Status closed = plan->output.close(); !closed.ok() && status == kMapDone) {
    complain(closed.error().message());
    status = kMapInterrupted;
  }
  // Lookups still in flight after a stop are not waited for.
  exitNow(status);
}

}  // namespace tamsevo
