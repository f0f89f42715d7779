/*
 * Walks a text of records from front to back and turns each one into a MapRecord. The constructor
 * tells CSV from JSON lines by the header, and next parses one record at a time through
 * recordOfCsv or recordOfJson. consumed_ and line_ move on only after a record has been read in
 * full, so consumed() marks the end of the last good record even after an error or a cut-off end.
 * The reader only views the text, which has to outlive it.
 */
#include "tamsevo/map/record_reader.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace tamsevo {
namespace {

std::optional<EcsEcho> ecsOfText(std::string_view text) {
  for (EcsEcho ecs :
       {EcsEcho::kEchoed, EcsEcho::kAbsent, EcsEcho::kMismatch, EcsEcho::kScopeOutOfRange}) {
    if (text == ecsText(ecs)) return ecs;
  }
  return std::nullopt;
}

// The record of one JSON line; throws nlohmann's errors for one that is not ours.
MapRecord recordOfJson(const nlohmann::json& line) {
  // at() throws on a missing key and get on a wrong type; next() catches both and reports the line
  // as an error.
  auto text = [&](const char* key) { return line.at(key).get<std::string>(); };
  auto maybeText = [&](const char* key) -> std::optional<std::string> {
    if (line.at(key).is_null()) return std::nullopt;
    return line.at(key).get<std::string>();
  };
  MapRecord record;
  record.domain = text("domain");
  record.resolver = text("resolver");
  record.type = text("type");
  record.subnet = text("subnet");
  record.parent = maybeText("parent");
  record.check = maybeText("check");
  if (!line.at("agrees").is_null()) record.agrees = line.at("agrees").get<bool>();
  if (auto ecs = maybeText("ecs")) record.ecs = ecsOfText(*ecs);
  record.echo = maybeText("echo");
  if (!line.at("scope").is_null()) record.scope = line.at("scope").get<int>();
  record.rcode = maybeText("rcode");
  record.cname = line.at("cname").get<std::vector<std::string>>();
  record.answers = line.at("answers").get<std::vector<std::string>>();
  if (!line.at("ttl").is_null()) record.ttl = line.at("ttl").get<uint32_t>();
  record.attempts = line.at("attempts").get<int>();
  if (!line.at("ms").is_null()) record.ms = line.at("ms").get<int64_t>();
  record.inferred = maybeText("inferred");
  record.error = maybeText("error");
  return record;
}

// The fields of one CSV record (RFC 4180) from `at`; nothing when the text ends inside it.
std::optional<std::vector<std::string>> csvFields(std::string_view text, size_t& at) {
  // Starting with one empty field means that an empty line gives one field, which recordOfCsv
  // refuses.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes, commas and line feeds are content and a doubled quote stands for one: the
    // line "a""b",c gives the fields a"b and c.
    if (quoted) {
      if (c != '"') {
        fields.back() += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c == '\n') {
      // The position is set only here, so a record cut short leaves the caller's value alone.
      at = i + 1;
      return fields;
    } else {
      fields.back() += c;
    }
  }
  return std::nullopt;
}

// Takes apart what blankJoined puts together: "a b" gives a and b, an empty text gives no items.
// At the last item find returns npos, which min turns into the text's size, and at = end + 1 then
// ends the loop.
std::vector<std::string> blankSplit(const std::string& text) {
  std::vector<std::string> items;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(' ', at), text.size());
    items.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return items;
}

Result<MapRecord> recordOfCsv(const std::vector<std::string>& fields) {
  const std::string header = recordsPreamble(RecordFormat::Csv);
  // Checking the count first is what makes the fixed indexes below valid.
  const size_t count = static_cast<size_t>(std::count(header.begin(), header.end(), ',')) + 1;
  if (fields.size() != count) return Error("not " + std::to_string(count) + " fields");
  auto maybe = [&](size_t i) -> std::optional<std::string> {
    if (fields[i].empty()) return std::nullopt;
    return fields[i];
  };
  auto number = [&](size_t i) -> std::optional<int64_t> {
    if (fields[i].empty()) return std::nullopt;
    size_t used = 0;
    const int64_t value = std::stoll(fields[i], &used);
    // stoll stops at the first character that does not belong to the number: for "12x" it uses 2
    // of 3, so the field is refused. Its own exceptions, for no number or one out of range, end in
    // the same catch.
    if (used != fields[i].size()) throw std::invalid_argument(fields[i]);
    return value;
  };
  try {
    MapRecord record;
    record.domain = fields[0];
    record.resolver = fields[1];
    record.type = fields[2];
    record.subnet = fields[3];
    record.parent = maybe(4);
    record.check = maybe(5);
    if (!fields[6].empty()) record.agrees = fields[6] == "true";
    if (!fields[7].empty()) record.ecs = ecsOfText(fields[7]);
    record.echo = maybe(8);
    if (auto scope = number(9)) record.scope = static_cast<int>(*scope);
    record.rcode = maybe(10);
    record.cname = blankSplit(fields[11]);
    record.answers = blankSplit(fields[12]);
    if (auto ttl = number(13)) record.ttl = static_cast<uint32_t>(*ttl);
    record.attempts = static_cast<int>(number(14).value_or(0));
    record.ms = number(15);
    record.inferred = maybe(16);
    record.error = maybe(17);
    return record;
  } catch (const std::exception&) {
    return Error("a number field holds no number");
  }
}

}  // namespace

RecordReader::RecordReader(std::string_view text) : text_(text) {
  const std::string header = recordsPreamble(RecordFormat::Csv);
  if (text.starts_with(header)) {
    format_ = RecordFormat::Csv;
    consumed_ = header.size();
  }
}

std::optional<Result<MapRecord>> RecordReader::next() {
  if (consumed_ >= text_.size()) return std::nullopt;
  const std::string where = "record " + std::to_string(line_ + 1);
  if (format_ == RecordFormat::Csv) {
    size_t at = consumed_;
    auto fields = csvFields(text_, at);
    if (!fields) return std::nullopt;
    auto record = recordOfCsv(*fields);
    // Returns before consumed_ moves, so a further call meets the same record again.
    if (!record.ok()) return Result<MapRecord>(wrap(where, record.error()));
    consumed_ = at;
    ++line_;
    return record;
  }
  const size_t end = text_.find('\n', consumed_);
  // A last line without its line feed counts as cut short, even if its JSON happens to be
  // complete.
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text_.substr(consumed_, end - consumed_);
  try {
    MapRecord record = recordOfJson(nlohmann::json::parse(line));
    consumed_ = end + 1;
    ++line_;
    return Result<MapRecord>(std::move(record));
  } catch (const nlohmann::json::exception& error) {
    return Result<MapRecord>(Error(where + ": " + error.what()));
  }
}

}  // namespace tamsevo
