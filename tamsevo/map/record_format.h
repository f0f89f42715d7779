// The written forms of a map's records: JSON lines and CSV with a header.
#pragma once

#include <string>

#include "tamsevo/map/grid/map_record.h"

namespace tamsevo {

enum class RecordFormat { JsonLines, Csv };

// What goes before the first record: the CSV header line, nothing for JSON lines.
std::string recordsPreamble(RecordFormat format);

// One record as one line, line feed included. JSON: an object with the fields in the record's
// order, null for an absent value. CSV: the same fields, empty for an absent value, the answers
// separated by blanks, a field quoted (RFC 4180) when it holds a comma, a quote or a line break.
std::string recordLine(const MapRecord& record, RecordFormat format);
// The same line, appended to `out`.
void appendRecordLine(std::string& out, const MapRecord& record, RecordFormat format);

}  // namespace tamsevo
