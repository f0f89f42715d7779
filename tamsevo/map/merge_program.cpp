/*
 * Joins shard files by walking the run's places in order and reading each from the shard its grid
 * index falls to. checkOutputs and planMerge refuse unusable input before an output is created;
 * joinPlaces then pulls from one reader per shard and fills the MergeSink, and the pair summaries,
 * the pictures and the closing of the records follow. Once the records file exists, failures leave
 * through fail, which removes the files listed in the sink.
 */
#include "tamsevo/map/merge_program.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamsevo/map/engine/pair_tally.h"
#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/map_inputs.h"
#include "tamsevo/map/map_program.h"
#include "tamsevo/map/picture_output.h"
#include "tamsevo/map/record_output.h"
#include "tamsevo/map/resume.h"
#include "tamsevo/map/shard.h"
#include "tamsevo/map/shard_reader.h"
#include "tamsevo/platform/files.h"
#include "tamsevo/platform/process.h"

namespace tamsevo {
namespace {

// Pair summaries go this way too, on standard error, since standard output may be carrying the
// records.
void complain(const std::string& message) {
  writeStandard(StandardStream::Error, "tamsevo-map merge: " + message + "\n");
}

// The I/N form that --shard takes, counted from 1: index 0 of 4 shards is named 1/4.
std::string shardName(const ShardPart& part) {
  return std::to_string(part.number) + "/" + std::to_string(part.count);
}

// The shards given, in the order of their numbers, and the run they are of.
struct MergePlan {
  ShardDescription run;  // the first shard's description, its number aside
  Grid grid;             // the whole run's
  std::vector<std::string> paths;
  // Parallel to paths: index i in both belongs to shard number i + 1.
  std::vector<ShardReader> readers;
};

// The shards' descriptions, checked to be every shard of one run, each once.
Result<MergePlan> planMerge(const MergeOptions& options) {
  std::vector<std::optional<std::pair<ShardDescription, std::string>>> byNumber;
  std::optional<ShardDescription> first;
  for (const std::string& path : options.shards) {
    auto description = readShardDescription(path);
    if (!description.ok()) return description.error();
    // The first description fixes the number of slots, and the later ones are compared with it
    // alone.
    if (!first) {
      first = *description;
      byNumber.resize(first->part.count);
    } else if (auto differs = runDifference(*first, *description)) {
      return Error(options.shards.front() + " and " + path +
                   " are shards of different runs: they differ in " + *differs);
    }
    // Numbers count from 1, so shard 3/4 fills slot 2 wherever it stands on the command line.
    auto& slot = byNumber[description->part.number - 1];
    if (slot) {
      return Error("shard " + shardName(description->part) + " given twice: " + slot->second +
                   " and " + path);
    }
    slot.emplace(std::move(*description), path);
  }
  std::string missing;
  // With shards 1 and 3 of 4 given, slots 1 and 3 are empty and the message ends in "missing 2,
  // 4".
  for (size_t i = 0; i < byNumber.size(); ++i) {
    if (!byNumber[i]) missing += (missing.empty() ? "" : ", ") + std::to_string(i + 1);
  }
  if (!missing.empty()) {
    return Error("the run has " + std::to_string(byNumber.size()) + " shards, " +
                 std::to_string(options.shards.size()) + " given: missing " + missing);
  }
  auto grid = Grid::ofRuns(first->runs, first->defaultGrid);
  if (!grid.ok()) return wrap(shardDescriptionPath(options.shards.front()), grid.error());
  // Subnets are dealt out by index modulo the number of shards, so with 3 subnets and 4 shards the
  // fourth would have no place at all.
  if (grid->size() < byNumber.size()) {
    return Error(shardDescriptionPath(options.shards.front()) + ": more shards than subnets");
  }
  MergePlan plan{std::move(*first), std::move(*grid), {}, {}};
  // Readers are opened only once the set is known to be complete. Going by slot puts them in the
  // order of their numbers, which joinPlaces needs to pick a reader by index.
  for (auto& slot : byNumber) {
    auto reader = ShardReader::open(slot->second, plan.run.format);
    if (!reader.ok()) return reader.error();
    plan.paths.push_back(slot->second);
    plan.readers.push_back(std::move(*reader));
  }
  return plan;
}

// An output that is also an input would be emptied before it is read.
Status checkOutputs(const MergeOptions& options) {
  const std::vector<std::pair<std::string, std::string>> outputs = {
      {"-o", options.output}, {"--svg", options.svg}, {"--html", options.html}};
  if (Status distinct = checkDistinctOutputs(outputs); !distinct.ok()) return distinct;
  for (const auto& [name, path] : outputs) {
    // An empty path is standard output, or a picture that was not asked for.
    if (path.empty()) continue;
    for (const std::string& shard : options.shards) {
      // A shard's description is as much an input as its records, so both are guarded. Canonical
      // paths are compared so that two spellings of one file still match.
      for (const std::string& input : {shard, shardDescriptionPath(shard)}) {
        if (canonicalPath(path) == canonicalPath(input)) {
          return Error(name + " " + path + " is an input: " + input);
        }
      }
    }
  }
  return {};
}

// Where the merged records go, and what of them the pictures and summaries need.
struct MergeSink {
  RecordOutput output;
  PictureFiles pictures;
  std::vector<MapRecord> kept;
  std::vector<std::string> created;  // the files made, removed when the merge fails
};

// Walks the whole run's places in its order, each from the shard that asked it.
Status joinPlaces(MergePlan& plan, MergeSink& sink, PairCounter& pairs) {
  const ShardDescription& run = plan.run;
  const size_t shards = plan.readers.size();
  std::vector<size_t> placesRead(shards, 0);
  const bool drawing = sink.pictures.any();
  for (const std::string& domain : run.domains) {
    for (size_t i = 0; i < plan.grid.size(); ++i) {
      // Subnets are dealt round robin, starting again at shard 1 for each domain. With 5 subnets,
      // 2 shards and 2 resolvers, shard 1 holds indices 0, 2 and 4, so 6 places a domain, and
      // shard 2 holds indices 1 and 3, so 4 places.
      const size_t shard = i % shards;
      const Subnet cell = plan.grid.at(i);
      const std::string subnet = cell.text();
      const std::string& path = plan.paths[shard];
      const std::string cutShort = path + ": shard " + shardName({shard + 1, shards}) +
                                   " was cut short; finish it with --shard " +
                                   shardName({shard + 1, shards}) + " --resume -o " + path;
      for (size_t r = 0; r < run.resolvers.size(); ++r) {
        auto place = plan.readers[shard].nextPlace();
        if (!place.ok()) return place.error();
        // No place, without an error, means that the file ended before its share of the run did.
        if (!*place) return Error(cutShort);
        ++placesRead[shard];
        const MapRecord& own = (*place)->records.front();
        // The walk pairs files with places by position alone, so the first record must name the
        // very question expected here; otherwise records would be joined in the wrong order
        // unnoticed.
        if (own.domain != domain || own.resolver != run.resolvers[r] || own.type != run.type ||
            own.subnet != subnet) {
          return Error(path + ": its place " + std::to_string(placesRead[shard]) + " is " +
                       own.domain + " " + own.type + " from " + own.subnet + " asked of " +
                       own.resolver + "; the run asks " + domain + " " + run.type + " from " +
                       subnet + " of " + run.resolvers[r] + " there");
        }
        // A place may also break off in the middle. Without refinement in the run, 0 is passed.
        if (!wholePlace((*place)->records, cell, run.refine.value_or(0))) return Error(cutShort);
        // The pair count and the text must be taken before the records are moved out below, as own
        // refers to the first of them.
        pairs.add(own, r);
        sink.output.add((*place)->text);
        // Looked at after each place, so that a failed write ends the walk instead of reading the
        // remaining shards for nothing.
        if (sink.output.error()) return Error(*sink.output.error());
        // Records are kept in memory only when a picture will need them; otherwise the join
        // streams.
        if (drawing) {
          for (MapRecord& record : (*place)->records) sink.kept.push_back(std::move(record));
        }
      }
    }
  }
  // Each reader must now be at its end: a place left over means that the file does not fit the
  // run.
  for (size_t shard = 0; shard < shards; ++shard) {
    auto place = plan.readers[shard].nextPlace();
    if (!place.ok()) return place.error();
    if (*place) return Error(plan.paths[shard] + ": it holds more places than its shard");
  }
  return {};
}

// Gives back the status it is passed, so callers can return its result directly. Records sent to
// standard output are not in the list and cannot be taken back.
int fail(MergeSink& sink, int status) {
  // A merged file cut short must not pass for a whole one.
  for (const std::string& path : sink.created) (void)removeEntry(path);
  return status;
}

}  // namespace

int runMergeProgram(const MergeOptions& options) {
  if (Status outputs = checkOutputs(options); !outputs.ok()) {
    complain(outputs.error().message());
    return kMapUsage;
  }
  auto plan = planMerge(options);
  if (!plan.ok()) {
    complain(plan.error().message());
    return kMapUsage;
  }
  // The layout is checked against the grid here, while a refusal still leaves no file behind; the
  // order itself is used only for the pictures.
  auto order = boardOrderOf(options.layout, plan->grid);
  if (!order.ok()) {
    complain(order.error().message());
    return kMapUsage;
  }
  MergeSink sink;
  if (!options.output.empty()) {
    auto created = RecordOutput::toFile(options.output);
    if (!created.ok()) {
      complain(created.error().message());
      return kMapUsage;
    }
    sink.output = std::move(*created);
    sink.created.push_back(options.output);
  }
  auto pictures = PictureFiles::create(options.svg, options.html);
  if (!pictures.ok()) {
    complain(pictures.error().message());
    return fail(sink, kMapUsage);
  }
  sink.pictures = std::move(*pictures);
  // Listed only after both pictures could be created; from here on a failure removes them along
  // with the records file.
  for (const std::string* path : {&options.svg, &options.html}) {
    if (!path->empty()) sink.created.push_back(*path);
  }

  PairCounter pairs(plan->run.resolvers.size());
  sink.output.add(recordsPreamble(plan->run.format));
  const Status joined = joinPlaces(*plan, sink, pairs);
  if (!joined.ok()) {
    complain(joined.error().message());
    // joinPlaces fails either over a shard or over a write. An error held by the output marks the
    // second kind, which gets the status for records that could not be written.
    return fail(sink, sink.output.error() ? kMapInterrupted : kMapUsage);
  }
  // The error is read again after the flush, because the last records may fail only there.
  sink.output.flush();
  if (sink.output.error()) {
    // A reader that closed the stream early gets no message, but the exit status still tells that
    // the records were not all delivered.
    if (!sink.output.readerGone()) complain(*sink.output.error());
    return fail(sink, kMapInterrupted);
  }
  for (const PairTally& pair : pairs.pairs()) {
    complain(plan->run.resolvers[pair.first] + " and " + plan->run.resolvers[pair.second] + ": " +
             std::to_string(pair.compared) + " subnets compared, " + std::to_string(pair.agree) +
             " agree, " + std::to_string(pair.differ) + " differ");
  }
  if (sink.pictures.any()) {
    const ShardDescription& run = plan->run;
    // The info points at the plan's grid, so the plan must outlive the writing of the pictures.
    PictureInfo info{run.domains.front(), run.type,    run.resolvers.front(), pictureDate(),
                     &plan->grid,         false,       run.domains,           run.resolvers};
    info.order = *order;
    // The first failure ends the merge and takes the records file with it, even though its records
    // were all added.
    for (const std::string& failure : sink.pictures.write(sink.kept, info)) {
      complain(failure);
      return fail(sink, kMapInterrupted);
    }
  }
  // Closing comes last, and its result counts: until it succeeds the merge can still fail and
  // remove its files.
  if (Status closed = sink.output.close(); !closed.ok()) {
    complain(closed.error().message());
    return fail(sink, kMapInterrupted);
  }
  return kMapDone;
}

}  // namespace tamsevo
