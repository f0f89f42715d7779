// Draws the map's picture from records in JSON lines, one record a line with the fields the map
// program writes (subnet, scope, rcode, answers, ttl, attempts, ms, inferred, error), so the
// end-to-end test can render the SVG and open the HTML page without running a grid.
//
//   map_picture_demo --records FILE --svg FILE --html FILE
//                    [--domain D] [--type T] [--resolver R] [--date D] [--grid GRID]
//                    [--interrupted]
//
// GRID is what tamsevo-map's -g takes ("default", "CIDR/LEN" or "@FILE"): the grid the records
// came from, which the picture lays out; without it the picture knows the records alone.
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

tamsevo::MapRecord recordOf(const nlohmann::json& line) {
  tamsevo::MapRecord record;
  record.subnet = line.at("subnet").get<std::string>();
  record.scope = optionalField<int>(line, "scope");
  record.rcode = optionalField<std::string>(line, "rcode");
  record.answers = line.value("answers", std::vector<std::string>{});
  record.ttl = optionalField<uint32_t>(line, "ttl");
  record.attempts = line.value("attempts", 0);
  record.ms = optionalField<int64_t>(line, "ms");
  record.inferred = optionalField<std::string>(line, "inferred");
  record.error = optionalField<std::string>(line, "error");
  return record;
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
    records.push_back(recordOf(line));
  }
  const bool written = writeFile(options["svg"], tamsevo::renderSvg(records, info)) &&
                       writeFile(options["html"], tamsevo::renderHtml(records, info));
  return written ? 0 : 1;
}
