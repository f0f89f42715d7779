#include "tamsevo/map/record_format.h"

#include <nlohmann/json.hpp>

namespace tamsevo {
namespace {

template <typename T>
nlohmann::ordered_json orNull(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

std::string jsonLine(const MapRecord& record) {
  nlohmann::ordered_json line;
  line["subnet"] = record.subnet;
  line["scope"] = orNull(record.scope);
  line["rcode"] = orNull(record.rcode);
  line["answers"] = record.answers;
  line["ttl"] = orNull(record.ttl);
  line["attempts"] = record.attempts;
  line["ms"] = orNull(record.ms);
  line["inferred"] = orNull(record.inferred);
  line["error"] = orNull(record.error);
  // Texts from the network may hold octets that are not UTF-8: they become U+FFFD rather than
  // stop the run.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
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

std::string csvLine(const MapRecord& record) {
  std::string answers;
  for (const std::string& answer : record.answers) {
    if (!answers.empty()) answers += ' ';
    answers += answer;
  }
  const std::string fields[] = {csvField(record.subnet),
                                csvNumber(record.scope),
                                csvField(record.rcode.value_or("")),
                                csvField(answers),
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
      return "subnet,scope,rcode,answers,ttl,attempts,ms,inferred,error\n";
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
