/*
 * Cuts a file of CSV or JSON-lines records into places without loading it whole. Text arrives
 * piece by piece in buffer_, nextRecord parses one record at a time from at_ on, and nextPlace
 * groups a record that has no parent with the records after it that have one. A place's end shows
 * only when the next place's record is read, so that record waits in ahead_ and aheadText_ for the
 * following call.
 */
#include "tamsevo/map/shard_reader.h"

#include <string_view>
#include <utility>

#include "tamsevo/map/record_reader.h"

namespace tamsevo {
namespace {

constexpr size_t kPiece = size_t{1} << 20;

}  // namespace

Result<ShardReader> ShardReader::open(const std::string& path, RecordFormat format) {
  auto file = FileReader::open(path);
  if (!file.ok()) return file.error();
  ShardReader reader(std::move(*file), path, format);
  // The header, when the file holds CSV: read at once, as the first piece holds it whole.
  const std::string header = recordsPreamble(RecordFormat::Csv);
  auto read = reader.file_.readSome(reader.buffer_, kPiece);
  if (!read.ok()) return read.error();
  if (*read == 0) reader.ended_ = true;
  const bool csv = std::string_view(reader.buffer_).starts_with(header);
  // An empty file passes in either format, as it has no first octets to judge by; nextPlace then
  // finds the end at once.
  if (!reader.buffer_.empty() && csv != (format == RecordFormat::Csv)) {
    return Error(path + ": it does not hold " +
                 (format == RecordFormat::Csv ? "CSV" : "JSON lines") +
                 " as its shard description says");
  }
  if (csv) reader.at_ = header.size();
  return reader;
}

Result<bool> ShardReader::nextRecord(MapRecord& record, std::string& text) {
  // Bounded by the file: each round reads a record or a further piece, or ends.
  for (;;) {
    // Made anew each round, since changing buffer_ below can invalidate the view.
    RecordReader reader(std::string_view(buffer_).substr(at_), format_, records_);
    if (auto next = reader.next()) {
      if (!next->ok()) return wrap(path_, next->error());
      record = std::move(next->value());
      text.assign(buffer_, at_, reader.consumed());
      at_ += reader.consumed();
      ++records_;
      return true;
    }
    // Octets still unread here are a record without its end, which cutShort reports.
    if (ended_) return false;
    // Dropping what was read keeps the buffer small: with 1,000,000 of 1,048,576 octets read, the
    // last 48,576 move to the front and the next piece follows them.
    buffer_.erase(0, at_);
    at_ = 0;
    auto read = file_.readSome(buffer_, kPiece);
    if (!read.ok()) return read.error();
    if (*read == 0) ended_ = true;
  }
}

Result<std::optional<ShardPlace>> ShardReader::nextPlace() {
  ShardPlace place;
  if (!ahead_) {
    MapRecord record;
    std::string text;
    auto read = nextRecord(record, text);
    if (!read.ok()) return read.error();
    if (!*read) return std::optional<ShardPlace>();
    ahead_ = std::move(record);
    aheadText_ = std::move(text);
  }
  // Only the file's first record can fail here, since the loop below puts nothing with a parent
  // into ahead_.
  if (ahead_->parent) {
    return Error(path_ + ": record " + std::to_string(records_) +
                 " is a refined cell's before any place's");
  }
  place.records.push_back(std::move(*ahead_));
  place.text = std::move(aheadText_);
  ahead_.reset();
  // The refined cells' records follow their place's, up to the next place's own.
  MapRecord record;
  std::string text;
  for (;;) {
    auto read = nextRecord(record, text);
    if (!read.ok()) return read.error();
    if (!*read) break;
    if (!record.parent) {
      ahead_ = std::move(record);
      aheadText_ = std::move(text);
      break;
    }
    place.text += text;
    place.records.push_back(std::move(record));
  }
  return std::optional<ShardPlace>(std::move(place));
}

}  // namespace tamsevo
