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
#include "tamsevo/map/resume.h"
#include "tamsevo/map/shard.h"
#include "tamsevo/platform/files.h"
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
  std::string resumeFrom;  // the records file a resumed run goes on writing
  BoardOrder order = BoardOrder::kRows;
};

// A resolver's address, its host name resolved now: a name that does not resolve is a usage
// error before a single query, and every connection of the run goes to the addresses found.
Result<MapResolver> resolverOf(const std::string& given, int64_t timeout) {
  auto text = given.empty() ? firstSystemResolver() : Result<std::string>(given);
  if (!text.ok()) return text.error();
  auto address = parseResolverAddress(*text);
  if (!address.ok()) return wrap("invalid resolver", address.error());
  const std::string shown = address->display();
  if (address->fixedIps.empty() && !parseIpLiteral(address->host, address->port)) {
    auto found = resolverEndpoints(*address, timeout);
    if (!found.ok()) return wrap("resolver " + shown, found.error());
    for (const SocketAddress& endpoint : *found) {
      std::string ip = addressText(endpoint.ip());
      if (endpoint.scopeId() != 0) {
        ip += '%';
        ip += std::to_string(endpoint.scopeId());
      }
      address->fixedIps.push_back(std::move(ip));
    }
  }
  return MapResolver{std::move(*address), shown};
}

// The domains to ask: the command line's, then those of the domains file, each checked.
Result<std::vector<std::string>> domainsOf(const MapOptions& options) {
  std::vector<std::string> domains;
  for (const std::string& domain : options.domains) {
    if (Status checked = checkDomain(domain); !checked.ok()) return checked.error();
    domains.push_back(domain);
  }
  if (options.domainsFile.empty()) return domains;
  const std::string& path = options.domainsFile;
  auto content = readFileIfPresent(path);
  if (!content.ok()) return wrap("-i", content.error());
  if (!*content) return Error("-i: opening " + path + ": No such file or directory");
  for (const auto& [line, domain] : listEntries(**content)) {
    if (Status checked = checkDomain(domain); !checked.ok()) {
      return wrap("-i " + path + " line " + std::to_string(line), checked.error());
    }
    domains.emplace_back(domain);
  }
  if (domains.empty()) return Error("-i " + path + ": no domain in the file");
  return domains;
}

MapSettings settingsOf(const MapOptions& options) {
  MapSettings settings;
  settings.question.type = options.type == "AAAA" ? kTypeAAAA : kTypeA;
  settings.question.ednsSize = static_cast<uint16_t>(options.ednsSize);
  settings.question.retry = RetryRule{options.retries, 0};
  settings.client.timeout = options.timeout;
  settings.client.skipVerify = options.insecure;
  // A scope beyond the family is told in the record, not refused with the whole reply.
  settings.client.unpack.keepScopeBeyondFamily = true;
  settings.client.notices = NoticeStyle::Plain;
  settings.parallel = options.parallel;
  if (options.connections > 0) settings.connections = options.connections;
  settings.rate = options.rate;
  settings.prune = options.prune;
  settings.keepGoing = options.keepGoing;
  settings.checkScope = options.checkScope;
  settings.seed = options.seed;
  settings.refineTo = static_cast<int>(options.refineTo);
  return settings;
}

// Options that only make sense together.
Status checkCombinations(const MapOptions& options) {
  if (options.checkScope > 0 && !options.prune) return Error("--check-scope needs --prune");
  if (options.resume && options.output.empty()) return Error("--resume needs -o FILE");
  if (options.shard.empty()) return {};
  if (options.output.empty()) return Error("--shard needs -o FILE");
  if (options.prune) {
    return Error("--shard and --prune do not go together: a shard does not see the replies "
                 "whose scope covers its subnets");
  }
  if (!options.svg.empty() || !options.html.empty()) {
    return Error("--shard draws no picture: tamsevo-map merge --svg or --html draws the run's");
  }
  return {};
}

// Writes what a shard's records are of beside them, for tamsevo-map merge.
Status describeShard(const MapOptions& options, const ShardPart& part, const Grid& grid,
                     const MapSettings& settings) {
  ShardDescription description;
  description.part = part;
  description.format = options.format == "csv" ? RecordFormat::Csv : RecordFormat::JsonLines;
  description.type = options.type;
  description.domains = settings.domains;
  for (const MapResolver& resolver : settings.resolvers) {
    description.resolvers.push_back(resolver.shown);
  }
  description.defaultGrid = grid.isDefault();
  description.runs = grid.runs();
  if (settings.refineTo > 0) description.refine = settings.refineTo;
  description.ednsSize = settings.question.ednsSize;
  auto file = RecordOutput::toFile(shardDescriptionPath(options.output));
  if (!file.ok()) return file.error();
  file->add(shardDescriptionText(description));
  file->flush();
  if (file->error()) return Error(*file->error());
  return file->close();
}

// The plan of the options' run, or the usage error of the first input that is unusable. The
// output files are created here, but for a resumed run's records file.
Result<MapPlan> planRun(const MapOptions& options) {
  if (Status together = checkCombinations(options); !together.ok()) return together.error();
  MapSettings settings = settingsOf(options);
  auto domains = domainsOf(options);
  if (!domains.ok()) return domains.error();
  settings.domains = std::move(*domains);
  auto grid = parseGrid(options.grid);
  if (!grid.ok()) return grid.error();
  std::optional<ShardPart> shard;
  if (!options.shard.empty()) {
    auto part = shardOfText(options.shard);
    if (!part.ok()) return part.error();
    if (part->count > grid->size()) {
      return Error("--shard " + options.shard + ": more shards than the grid's " +
                   std::to_string(grid->size()) + " subnets");
    }
    shard = *part;
  }
  auto order = boardOrderOf(options.layout, *grid);
  if (!order.ok()) return order.error();
  if (Status distinct = checkDistinctOutputs(
          {{"-o", options.output}, {"--svg", options.svg}, {"--html", options.html}});
      !distinct.ok()) {
    return distinct.error();
  }
  const std::vector<std::string> given =
      options.resolvers.empty() ? std::vector<std::string>{""} : options.resolvers;
  for (const std::string& text : given) {
    auto resolver = resolverOf(text, options.timeout);
    if (!resolver.ok()) return resolver.error();
    settings.resolvers.push_back(std::move(*resolver));
  }
  if (shard) {
    Status described = describeShard(options, *shard, *grid, settings);
    if (!described.ok()) return described.error();
    *grid = grid->interleaved(shard->number - 1, shard->count);
  }
  RecordOutput output;
  if (!options.output.empty() && !options.resume) {
    auto created = RecordOutput::toFile(options.output);
    if (!created.ok()) return created.error();
    output = std::move(*created);
  }
  auto pictures = PictureFiles::create(options.svg, options.html);
  if (!pictures.ok()) return pictures.error();
  return MapPlan{std::move(*grid),
                 std::move(settings),
                 std::move(output),
                 options.format == "csv" ? RecordFormat::Csv : RecordFormat::JsonLines,
                 std::move(*pictures),
                 !options.quiet && isTerminal(StandardStream::Error),
                 options.resume ? options.output : std::string(),
                 *order};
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
    plan.output.add(record, plan.format);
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
  // A resumed run may find nothing left to ask.
  if (run.tally().replied > 0 || run.tally().finished == 0) return kMapDone;
  complain("no subnet got a reply: " + std::to_string(run.tally().failed) +
           " lookups failed, the last with: " + run.lastError());
  return kMapNoReply;
}

// A resumed run: the records file's whole places are kept and counted, what follows them is
// cut off, and the run goes on after them. Gives whether the file still needs its preamble.
Result<bool> resumeInto(MapPlan& plan, MapRun& run, GridOutcome& outcome) {
  auto point =
      resumePoint(plan.resumeFrom, plan.format, plan.grid, plan.settings, plan.pictures.any(),
                  [&run](const MapRecord& r) { run.countEarlier(r); });
  if (!point.ok()) return point.error();
  auto appending = RecordOutput::appendingTo(plan.resumeFrom, point->keepOctets);
  if (!appending.ok()) return appending.error();
  plan.output = std::move(*appending);
  outcome.kept = std::move(point->kept);
  run.resumeAfter(std::move(point->partialDomain));
  return point->keepOctets == 0;
}

// What a whole run found across resolvers, and of the scope claims it tested.
void summarize(const MapSettings& settings, const MapRun& run) {
  for (const PairTally& pair : run.pairs()) {
    complain(settings.resolvers[pair.first].shown + " and " +
             settings.resolvers[pair.second].shown + ": " + std::to_string(pair.compared) +
             " subnets compared, " + std::to_string(pair.agree) + " agree, " +
             std::to_string(pair.differ) + " differ");
  }
  if (settings.checkScope > 0) {
    complain(std::to_string(run.tally().claimsChecked) + " scope claims checked, " +
             std::to_string(run.tally().claimsBroken) + " broken");
  }
}

}  // namespace

int runMapProgram(const MapOptions& options) {
  if (!options.verbose) runLog().setSink(std::make_unique<DiscardingSink>());
  auto plan = planRun(options);
  if (!plan.ok()) return usageError(plan.error().message());

  // A socket per worker: -j 1024 passes a soft limit of 1,024 descriptors.
  fitToDescriptors(plan->settings, raiseDescriptorLimit());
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
  bool preamble = true;
  if (!plan->resumeFrom.empty()) {
    auto resumed = resumeInto(*plan, run, outcome);
    if (!resumed.ok()) return usageError(resumed.error().message());
    preamble = *resumed;
  }
  // Never joined: the process ends by exitNow, whatever the watcher is doing.
  std::thread watcher([&run] {
    (void)waitForInterrupt();
    run.stop();
  });
  // With standard output on the terminal too, records go out on a line of their own.
  if (plan->showProgress && isTerminal(StandardStream::Output)) {
    plan->output.beforeWrites([] { writeStandard(StandardStream::Error, "\r\x1b[K"); });
  }
  if (preamble) plan->output.add(recordsPreamble(plan->format));
  outcome.end = run.run();
  finishRecords(*plan, run, outcome);
  int status = statusOf(*plan, run, outcome);
  if (outcome.end == RunEnd::kDone) summarize(plan->settings, run);

  if (plan->pictures.any()) {
    PictureInfo info{plan->settings.domains.front(),
                     options.type,
                     plan->settings.resolvers.front().shown,
                     pictureDate(),
                     &plan->grid,
                     outcome.end != RunEnd::kDone,
                     plan->settings.domains,
                     {}};
    for (const MapResolver& resolver : plan->settings.resolvers) {
      info.resolvers.push_back(resolver.shown);
    }
    info.order = plan->order;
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
