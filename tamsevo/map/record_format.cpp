/*
 * Turns one map record into a line of text, either a JSON object or a CSV row, and supplies the
 * CSV header. appendRecordLine picks the form: JSON goes piece by piece straight into the caller's
 * string, while a CSV row is built as a string of its own and then appended. recordLine wraps this
 * for callers who want a separate string. Nothing is shared between calls. Key names, column order
 * and the marks for absent values have to match what the record reader expects.
 */
#include "tamsevo/map/record_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tamsevo {
namespace {

// Appends a JSON string literal. Texts from the network may hold octets that are not UTF-8:
// they become U+FFFD rather than stop the run. Plain printable ASCII, nearly every text of a
// map, is copied as it is; anything else goes through nlohmann's escaping.
void appendJsonText(std::string& out, std::string_view text) {
  // An octet of 0x80 or more fails this test whether char is signed (negative, so below 0x20) or
  // unsigned (above 0x7E). An empty text passes and comes out as two quotes.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
  if (!plain) {
    // Control characters are escaped here, so a line feed inside a text does not break the
    // record's line in two.
    out += nlohmann::json(std::string(text))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

template <typename T>
void appendNumber(std::string& out, T value) {
  // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so 24 are enough and
  // the error code of to_chars can go unchecked.
  std::array<char, 24> digits;
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), written.ptr);
}

template <typename T>
void appendJsonNumber(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "null";
    return;
  }
  appendNumber(out, *value);
}

void appendJsonBoolean(std::string& out, const std::optional<bool>& value) {
  if (!value) {
    out += "null";
    return;
  }
  out += *value ? "true" : "false";
}

void appendJsonTextOrNull(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "null";
    return;
  }
  appendJsonText(out, *value);
}

// A list of texts as a JSON array.
void appendJsonList(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (const std::string& item : items) {
    // Addresses are compared, not values: a second item equal to the first still gets its comma.
    if (&item != &items.front()) out += ',';
    appendJsonText(out, item);
  }
  out += ']';
}

std::optional<std::string> ecsField(const MapRecord& record) {
  if (!record.ecs) return std::nullopt;
  return std::string(ecsText(*record.ecs));
}

// The fields in the record's order, written directly into the output: a line per subnet of a
// grid of a million costs no JSON tree and no text of its own.
void appendJsonLine(std::string& out, const MapRecord& record) {
  // recordOfJson looks up every key and fails on a missing one, so an absent value is written as
  // null and its key stays. A renamed key has to change there too.
  out += "{\"domain\":";
  appendJsonText(out, record.domain);
  out += ",\"resolver\":";
  appendJsonText(out, record.resolver);
  out += ",\"type\":";
  appendJsonText(out, record.type);
  out += ",\"subnet\":";
  appendJsonText(out, record.subnet);
  out += ",\"parent\":";
  appendJsonTextOrNull(out, record.parent);
  out += ",\"check\":";
  appendJsonTextOrNull(out, record.check);
  out += ",\"agrees\":";
  appendJsonBoolean(out, record.agrees);
  out += ",\"ecs\":";
  if (record.ecs) {
    appendJsonText(out, ecsText(*record.ecs));
  } else {
    out += "null";
  }
  out += ",\"echo\":";
  appendJsonTextOrNull(out, record.echo);
  out += ",\"scope\":";
  appendJsonNumber(out, record.scope);
  out += ",\"rcode\":";
  appendJsonTextOrNull(out, record.rcode);
  out += ",\"cname\":";
  appendJsonList(out, record.cname);
  out += ",\"answers\":";
  appendJsonList(out, record.answers);
  out += ",\"ttl\":";
  appendJsonNumber(out, record.ttl);
  out += ",\"attempts\":";
  appendNumber(out, record.attempts);
  out += ",\"ms\":";
  appendJsonNumber(out, record.ms);
  out += ",\"inferred\":";
  appendJsonTextOrNull(out, record.inferred);
  out += ",\"error\":";
  appendJsonTextOrNull(out, record.error);
  out += "}\n";
}

// Quotes are doubled inside a quoted field: a"b becomes "a""b".
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// An absent number gives an empty field and zero gives "0", so the two stay distinct. Digits and a
// minus sign need no quoting, so csvLine does not pass these through csvField.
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
  // The order here is that of the header in recordsPreamble and of the indexes 0 to 17 in
  // recordOfCsv; a column added or moved in one has to change in all three. An absent text and an
  // empty one both give an empty field.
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

// RecordReader recognises CSV by this exact string at the start of a text, and recordOfCsv counts
// its 17 commas to expect 18 fields. After a change to the header, files that carry the former one
// are no longer taken for CSV.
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

void appendRecordLine(std::string& out, const MapRecord& record, RecordFormat format) {
  switch (format) {
    case RecordFormat::JsonLines:
      appendJsonLine(out, record);
      return;
    case RecordFormat::Csv:
      out += csvLine(record);
      return;
  }
}

std::string recordLine(const MapRecord& record, RecordFormat format) {
  std::string line;
  appendRecordLine(line, record, format);
  return line;
}

}  // namespace tamsevo
