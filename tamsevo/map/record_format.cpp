#include "tamsevo/map/record_format.h"

#include <nlohmann/json.hpp>

namespace tamsevo {
namespace {

// A JSON string literal. Texts from the network may hold octets that are not UTF-8: they
// become U+FFFD rather than stop the run.
std::string jsonText(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <typename T>
std::string jsonNumber(const std::optional<T>& value) {
  return value ? std::to_string(*value) : "null";
}

std::string jsonBoolean(const std::optional<bool>& value) {
  if (!value) return "null";
  return *value ? "true" : "false";
}

std::string jsonTextOrNull(const std::optional<std::string>& value) {
  return value ? jsonText(*value) : "null";
}

// A list of texts as a JSON array.
void appendJsonList(std::string& line, const std::vector<std::string>& items) {
  line += '[';
  for (const std::string& item : items) {
    if (&item != &items.front()) line += ',';
    line += jsonText(item);
  }
  line += ']';
}

std::optional<std::string> ecsField(const MapRecord& record) {
  if (!record.ecs) return std::nullopt;
  return std::string(ecsText(*record.ecs));
}

// The fields in the record's order, written directly: a line per subnet of a grid of a million
// costs no JSON tree.
std::string jsonLine(const MapRecord& record) {
  std::string line = "{\"domain\":" + jsonText(record.domain);
  line += ",\"resolver\":" + jsonText(record.resolver);
  line += ",\"type\":" + jsonText(record.type);
  line += ",\"subnet\":" + jsonText(record.subnet);
  line += ",\"parent\":" + jsonTextOrNull(record.parent);
  line += ",\"check\":" + jsonTextOrNull(record.check);
  line += ",\"agrees\":" + jsonBoolean(record.agrees);
  line += ",\"ecs\":" + jsonTextOrNull(ecsField(record));
  line += ",\"echo\":" + jsonTextOrNull(record.echo);
  line += ",\"scope\":" + jsonNumber(record.scope);
  line += ",\"rcode\":" + jsonTextOrNull(record.rcode);
  line += ",\"cname\":";
  appendJsonList(line, record.cname);
  line += ",\"answers\":";
  appendJsonList(line, record.answers);
  line += ",\"ttl\":" + jsonNumber(record.ttl);
  line += ",\"attempts\":" + std::to_string(record.attempts);
  line += ",\"ms\":" + jsonNumber(record.ms);
  line += ",\"inferred\":" + jsonTextOrNull(record.inferred);
  line += ",\"error\":" + jsonTextOrNull(record.error);
  return line + "}\n";
}

std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

template <typename T>
std::string csvNumber(const std::optional<T>& value) {
  return value ? std::to_string(*value) : std::string();
}

// Texts joined by blanks, as one CSV field holds a list.
std::string blankJoined(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += ' ';
    joined += item;
  }
  return joined;
}

std::string csvLine(const MapRecord& record) {
  const std::string fields[] = {csvField(record.domain),
                                csvField(record.resolver),
                                csvField(record.type),
                                csvField(record.subnet),
                                csvField(record.parent.value_or("")),
                                csvField(record.check.value_or("")),
                                record.agrees ? (*record.agrees ? "true" : "false") : "",
                                csvField(ecsField(record).value_or("")),
                                csvField(record.echo.value_or("")),
                                csvNumber(record.scope),
                                csvField(record.rcode.value_or("")),
                                csvField(blankJoined(record.cname)),
                                csvField(blankJoined(record.answers)),
                                csvNumber(record.ttl),
                                std::to_string(record.attempts),
                                csvNumber(record.ms),
                                csvField(record.inferred.value_or("")),
                                csvField(record.error.value_or(""))};
  std::string line;
  for (const std::string& field : fields) {
    if (&field != fields) line += ',';
    line += field;
  }
  return line + "\n";
}

}  // namespace

std::string recordsPreamble(RecordFormat format) {
  switch (format) {
    case RecordFormat::JsonLines:
      return "";
    case RecordFormat::Csv:
      return "domain,resolver,type,subnet,parent,check,agrees,ecs,echo,scope,rcode,cname,answers,"
             "ttl,attempts,ms,inferred,error\n";
  }
  return "";
}

std::string recordLine(const MapRecord& record, RecordFormat format) {
  switch (format) {
    case RecordFormat::JsonLines:
      return jsonLine(record);
    case RecordFormat::Csv:
      return csvLine(record);
  }
  return "";
}

}  // namespace tamsevo
