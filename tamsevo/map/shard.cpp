/*
 * Parses the I/N of a shard, and writes, reads and compares the JSON description kept beside a
 * shard's records. shardDescriptionText and descriptionOfJson are two halves of one format, so a
 * field changed in one has to change in the other. readShardDescription turns the exceptions of
 * the parse into an error that names the path. runDifference tells whether two descriptions are of
 * the same run.
 */
#include "tamsevo/map/shard.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "tamsevo/platform/files.h"

namespace tamsevo {
namespace {

constexpr const char* kMark = "tamsevo-map shard";
// Stored under kMark and compared for equality, so a new number makes files with the former one
// refused.
constexpr int kDescriptionVersion = 1;

std::optional<size_t> wholeNumber(std::string_view text) {
  size_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, failed] = std::from_chars(text.data(), end, value);
  // For an unsigned type from_chars takes no minus sign and reports overflow as a failure; at !=
  // end refuses trailing text such as "3x".
  if (text.empty() || failed != std::errc() || at != end) return std::nullopt;
  return value;
}

// descriptionOfJson accepts just these two words.
const char* formatText(RecordFormat format) {
  return format == RecordFormat::Csv ? "csv" : "jsonl";
}

// The network a run's first subnet is, from its text ("10.0.0.0/16").
Result<Subnet> subnetOfText(const std::string& text) {
  auto grid = gridOfLines(text + "\n");
  if (!grid.ok()) return grid.error();
  if (grid->size() != 1) return Error("not one network: " + text);
  return grid->at(0);
}

ShardDescription descriptionOfJson(const nlohmann::json& json) {
  ShardDescription description;
  // Checked before the other fields, so a file of another version gets this message and not one
  // about a key it lacks.
  if (json.at(kMark).get<int>() != kDescriptionVersion) {
    throw std::invalid_argument("written by another version of tamsevo-map");
  }
  description.part.number = json.at("shard").get<size_t>();
  description.part.count = json.at("shards").get<size_t>();
  if (description.part.number < 1 || description.part.number > description.part.count) {
    throw std::invalid_argument("its shard number is not within its count");
  }
  const std::string format = json.at("format").get<std::string>();
  if (format != "jsonl" && format != "csv") throw std::invalid_argument("unknown format");
  description.format = format == "csv" ? RecordFormat::Csv : RecordFormat::JsonLines;
  description.type = json.at("type").get<std::string>();
  description.domains = json.at("domains").get<std::vector<std::string>>();
  description.resolvers = json.at("resolvers").get<std::vector<std::string>>();
  const nlohmann::json& grid = json.at("grid");
  description.defaultGrid = grid.at("default").get<bool>();
  for (const nlohmann::json& run : grid.at("runs")) {
    auto first = subnetOfText(run.at(0).get<std::string>());
    if (!first.ok()) throw std::invalid_argument(first.error().message());
    description.runs.push_back({*first, run.at(1).get<uint64_t>(), run.at(2).get<uint64_t>()});
  }
  if (!json.at("refine").is_null()) description.refine = json.at("refine").get<int>();
  description.ednsSize = json.at("edns size").get<int>();
  if (description.domains.empty() || description.resolvers.empty()) {
    throw std::invalid_argument("no domain or no resolver");
  }
  return description;
}

}  // namespace

Result<ShardPart> shardOfText(std::string_view text) {
  const auto bad = [&] {
    return Error("--shard takes I/N, the I-th of N shards (1 to N), not \"" + std::string(text) +
                 "\"");
  };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  const auto number = wholeNumber(text.substr(0, slash));
  const auto count = wholeNumber(text.substr(slash + 1));
  // 2/4 passes; 0/4, 5/4 and 1/2/3 do not, the last because what follows the first slash, 2/3, is
  // no whole number.
  if (!number || !count || *number < 1 || *number > *count || *count > kMaxGridSubnets) {
    return bad();
  }
  return ShardPart{*number, *count};
}

std::string shardDescriptionPath(const std::string& records) { return records + ".shard.json"; }

std::string shardDescriptionText(const ShardDescription& description) {
  // ordered_json keeps the keys in the order they are set, where nlohmann::json would sort them.
  nlohmann::ordered_json runs = nlohmann::ordered_json::array();
  for (const Grid::Run& run : description.runs) {
    runs.push_back({run.first.text(), run.count, run.step});
  }
  nlohmann::ordered_json json;
  json[kMark] = kDescriptionVersion;
  json["shard"] = description.part.number;
  json["shards"] = description.part.count;
  json["format"] = formatText(description.format);
  json["type"] = description.type;
  json["domains"] = description.domains;
  json["resolvers"] = description.resolvers;
  json["grid"] = {{"default", description.defaultGrid}, {"runs", std::move(runs)}};
  // An unset value is written as null, because descriptionOfJson looks the key up with at() and
  // would throw if it were missing.
  json["refine"] = description.refine ? nlohmann::ordered_json(*description.refine) : nullptr;
  json["edns size"] = description.ednsSize;
  return json.dump() + "\n";
}

Result<ShardDescription> readShardDescription(const std::string& records) {
  const std::string path = shardDescriptionPath(records);
  auto content = readFileIfPresent(path);
  if (!content.ok()) return content.error();
  if (!*content) {
    return Error(records + ": no shard description beside it (" + path +
                 "): was it written with --shard?");
  }
  try {
    return descriptionOfJson(nlohmann::json::parse(**content));
  } catch (const std::exception& error) {
    return Error(path + ": not a shard description: " + error.what());
  }
}

// The checks run in a fixed order and the first difference found is the one named. part.number is
// left out, since shards of one run differ in it.
std::optional<std::string> runDifference(const ShardDescription& a, const ShardDescription& b) {
  auto sameRuns = [&] {
    // The sizes are compared first so that b.runs[i] exists for every i of the loop.
    if (a.runs.size() != b.runs.size()) return false;
    for (size_t i = 0; i < a.runs.size(); ++i) {
      const Grid::Run &x = a.runs[i], &y = b.runs[i];
      if (!(x.first == y.first) || x.count != y.count || x.step != y.step) return false;
    }
    return true;
  };
  if (a.part.count != b.part.count) return "the number of shards";
  if (a.format != b.format) return "the format";
  if (a.type != b.type) return "the type";
  if (a.domains != b.domains) return "the domains";
  if (a.resolvers != b.resolvers) return "the resolvers";
  if (a.defaultGrid != b.defaultGrid || !sameRuns()) return "the grid";
  if (a.refine != b.refine) return "--refine";
  if (a.ednsSize != b.ednsSize) return "--edns-size";
  return std::nullopt;
}

}  // namespace tamsevo
