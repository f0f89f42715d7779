// Capturing run-log messages in unit tests: a sink that records each write, and a guard that
// points the process-wide run log at one for the length of a test.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/log/run_log.h"
#include "tamsevo/platform/process.h"

namespace tamsevo::testing_log {

// Keeps every write it is handed, in order, in a list that the test owns; writes from several
// threads are taken one at a time.
class RecordingSink : public LogSink {
 public:
  explicit RecordingSink(std::vector<std::string>* writes) : writes_(writes) {}
  void write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    writes_->emplace_back(bytes);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string>* writes_;
};

// While it lives, the process-wide run log writes each message, without the date-and-time
// header, to `writes()`; afterwards it writes to standard error with the header again, as at
// the start of a process.
class LogCapture {
 public:
  LogCapture() {
    runLog().setHeader(false);
    runLog().setSink(std::make_unique<RecordingSink>(&writes_));
  }
  ~LogCapture() {
    runLog().setSink(std::make_unique<DescriptorSink>(standardDescriptor(StandardStream::Error)));
    runLog().setHeader(true);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // One entry per message written; clear() between the steps of a test is fine.
  std::vector<std::string>& writes() { return writes_; }
  // Every message written so far, as one text.
  std::string text() const {
    std::string all;
    for (const std::string& write : writes_) all += write;
    return all;
  }

 private:
  std::vector<std::string> writes_;
};

}  // namespace tamsevo::testing_log
