/*
 * Gathers records in memory and writes them to a descriptor in chunks of about 64 KiB. Both add
 * methods append to pending_ and call flush once it is big enough; flush writes until the chunk is
 * out or a write fails. The first failure stays in error_ and stops later writes; flush returns
 * nothing, so it shows only through error(). Call flush before close, which writes nothing itself.
 */
#include "tamsevo/map/record_output.h"

#include <string_view>
#include <utility>

#include "tamsevo/platform/files.h"
#include "tamsevo/platform/process.h"

namespace tamsevo {
namespace {

// Records gathered before they are written in one go.
constexpr size_t kWriteChunk = 64 * 1024;

}  // namespace

RecordOutput::RecordOutput()
    : fd_(standardDescriptor(StandardStream::Output)), name_("standard output") {}

// fd_ is read from file_ after the move, which relies on file_ being declared first in the class.
RecordOutput::RecordOutput(UniqueFd file, std::string name)
    : file_(std::move(file)), fd_(file_.get()), name_(std::move(name)) {}

Result<RecordOutput> RecordOutput::toFile(const std::string& path) {
  OpenedFile opened = createFileForWriting(path);
  if (!opened.ok()) return Error("creating " + path + ": " + errorDescription(opened.error));
  return RecordOutput(std::move(opened.fd), path);
}

Result<RecordOutput> RecordOutput::appendingTo(const std::string& path, uint64_t keep) {
  OpenedFile opened = openToAppendAfter(path, keep);
  if (!opened.ok()) return Error("opening " + path + ": " + errorDescription(opened.error));
  return RecordOutput(std::move(opened.fd), path);
}

void RecordOutput::add(const std::string& text) {
  pending_ += text;
  if (pending_.size() >= kWriteChunk) flush();
}

void RecordOutput::add(const MapRecord& record, RecordFormat format) {
  appendRecordLine(pending_, record, format);
  if (pending_.size() >= kWriteChunk) flush();
}

void RecordOutput::flush() {
  std::string_view rest = pending_;
  // The hook must not add records: rest already points into pending_.
  if (!rest.empty() && !error_ && beforeWrite_) beforeWrite_();
  while (!rest.empty() && !error_) {
    const DescriptorWrite written = writeOnce(fd_, rest);
    if (written.written < 0) {
      error_ = "writing " + name_ + ": " + errorDescription(written.error);
      readerGone_ = isReaderGone(written.error);
      break;
    }
    // A write may take only a part: 10 octets of 30 leave 20 for the next round.
    rest.remove_prefix(static_cast<size_t>(written.written));
  }
  // Cleared after a failure too, so records added later do not pile up.
  pending_.clear();
}

Status RecordOutput::close() {
  if (Status closed = file_.reset(); !closed.ok()) {
    return Error("closing " + name_ + ": " + closed.error().message());
  }
  return {};
}

}  // namespace tamsevo
