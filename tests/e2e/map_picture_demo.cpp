// Draws the map's picture from records in JSON lines, one record a line with the fields the map
// program writes (domain, resolver, type, subnet, parent, check, agrees, ecs, echo, scope, rcode,
// cname, answers, ttl, attempts, ms, inferred, error; a missing one is empty), so the end-to-end
// test can render the SVG and open the HTML page without running a grid.
//
//   map_picture_demo --records FILE --svg FILE --html FILE
//                    [--domain D] [--type T] [--resolver R] [--date D] [--grid GRID]
//                    [--domains D1,D2,...] [--resolvers R1,R2,...] [--interrupted]
//                    [--layout rows|hilbert]
//
// GRID is what tamsevo-map's -g takes ("default", "CIDR/LEN" or "@FILE"): the grid the records
// came from, which the picture lays out; without it the picture knows the records alone.
// --domains and --resolvers list every domain and resolver asked, in order, comma-separated.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/picture/picture.h"

namespace {

template <typename T>
std::optional<T> optionalField(const nlohmann::json& line, const char* name) {
  if (!line.contains(name) || line[name].is_null()) return std::nullopt;
  return line[name].get<T>();
}

// The echo of an "ecs" text; false when the text names none.
bool readEcs(const std::optional<std::string>& text, std::optional<tamsevo::EcsEcho>& ecs) {
  if (!text) return true;
  for (auto kind : {tamsevo::EcsEcho::kEchoed, tamsevo::EcsEcho::kAbsent,
                    tamsevo::EcsEcho::kMismatch, tamsevo::EcsEcho::kScopeOutOfRange}) {
    if (*text != tamsevo::ecsText(kind)) continue;
    ecs = kind;
    return true;
  }
  return false;
}

// The record of a line; nothing when its "ecs" is none the program writes.
std::optional<tamsevo::MapRecord> recordOf(const nlohmann::json& line) {
  tamsevo::MapRecord record;
  record.domain = line.value("domain", std::string());
  record.resolver = line.value("resolver", std::string());
  record.type = line.value("type", std::string());
  record.subnet = line.at("subnet").get<std::string>();
  record.parent = optionalField<std::string>(line, "parent");
  record.check = optionalField<std::string>(line, "check");
  record.agrees = optionalField<bool>(line, "agrees");
  if (!readEcs(optionalField<std::string>(line, "ecs"), record.ecs)) return std::nullopt;
  record.echo = optionalField<std::string>(line, "echo");
  record.scope = optionalField<int>(line, "scope");
  record.rcode = optionalField<std::string>(line, "rcode");
  record.cname = line.value("cname", std::vector<std::string>{});
  record.answers = line.value("answers", std::vector<std::string>{});
  record.ttl = optionalField<uint32_t>(line, "ttl");
  record.attempts = line.value("attempts", 0);
  record.ms = optionalField<int64_t>(line, "ms");
  record.inferred = optionalField<std::string>(line, "inferred");
  record.error = optionalField<std::string>(line, "error");
  return record;
}

// A comma-separated list; empty without the option.
std::vector<std::string> listOf(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (!text.empty() && start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (out) return true;
  std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  tamsevo::PictureInfo info;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--interrupted") {
      info.interrupted = true;
    } else if (name.rfind("--", 0) == 0 && i + 1 < argc) {
      options[name.substr(2)] = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s --records FILE --svg FILE --html FILE [...]\n", argv[0]);
      return 2;
    }
  }
  info.domain = options["domain"];
  info.type = options["type"];
  info.resolver = options["resolver"];
  info.date = options["date"];
  info.domains = listOf(options["domains"]);
  info.resolvers = listOf(options["resolvers"]);
  if (options["layout"] == "hilbert") info.order = tamsevo::BoardOrder::kHilbert;
  std::optional<tamsevo::Grid> grid;
  if (options.count("grid") > 0) {
    auto parsed = tamsevo::parseGrid(options["grid"]);
    if (!parsed.ok()) {
      std::fprintf(stderr, "%s\n", parsed.error().message().c_str());
      return 2;
    }
    grid = std::move(*parsed);
    info.grid = &*grid;
  }

  std::ifstream input(options["records"]);
  if (!input) {
    std::fprintf(stderr, "cannot read %s\n", options["records"].c_str());
    return 1;
  }
  std::vector<tamsevo::MapRecord> records;
  std::string text;
  while (std::getline(input, text)) {
    if (text.empty()) continue;
    auto line = nlohmann::json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
      std::fprintf(stderr, "not a JSON record: %s\n", text.c_str());
      return 1;
    }
    auto record = recordOf(line);
    if (!record) {
      std::fprintf(stderr, "unknown ecs: %s\n", text.c_str());
      return 1;
    }
    records.push_back(std::move(*record));
  }
  const bool written = writeFile(options["svg"], tamsevo::renderSvg(records, info)) &&
                       writeFile(options["html"], tamsevo::renderHtml(records, info));
  return written ? 0 : 1;
}
