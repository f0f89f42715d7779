// The process-wide run log: every message of a run goes through it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/base/saturating.h"

namespace tamsevo {

// Where a log writes the bytes of one message; write failures are swallowed.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Hands over one message's bytes in full.
  virtual void write(std::string_view bytes) = 0;
  // The exit's write: as write, except that a console gets only what it takes before the
  // deadline, and what it does not take still goes to the file.
  virtual void writeBefore(std::string_view bytes, SteadyTime deadline);
  // The exit's write while another writer holds the console: the file alone.
  virtual void writeToFile(std::string_view bytes);
  // Hands over several messages' bytes, each as write would and in order, in as few system
  // calls as the descriptors allow.
  virtual void writeGroup(const std::vector<std::string_view>& messages);
};

// A sink that writes each message to one file descriptor, which it does not own.
class DescriptorSink : public LogSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  void write(std::string_view bytes) override;
  void writeBefore(std::string_view bytes, SteadyTime deadline) override;
  void writeGroup(const std::vector<std::string_view>& messages) override;

 private:
  int fd_;
};

// The console-and-file writer: each message goes to the console first and, only when that write
// took every byte, to the file. Once a console write fails for good (an error other than the
// console being full for now, such as a reader that has gone or a full device), the console is
// dropped: that message, whole, and every later one go to the file alone. Owns neither
// descriptor; used under the run log's lock.
class TeeSink : public LogSink {
 public:
  TeeSink(int consoleFd, int fileFd) : consoleFd_(consoleFd), fileFd_(fileFd) {}
  void write(std::string_view bytes) override;
  void writeBefore(std::string_view bytes, SteadyTime deadline) override;
  void writeToFile(std::string_view bytes) override;
  void writeGroup(const std::vector<std::string_view>& messages) override;

 private:
  int consoleFd_;
  int fileFd_;
  bool consoleLost_ = false;
};

// A log: a sink, a switch for the date-and-time header, and a lock that makes each message one
// whole write.
class RunLog {
 public:
  RunLog(std::unique_ptr<LogSink> sink, bool header) : sink_(std::move(sink)), header_(header) {}

  // Writes one message by the write rule: header when on, the message, a line feed if missing.
  void write(std::string_view message);
  // Writes several messages, each as write does, in one hold of the lock, so no other line
  // stands between them; the sink gets them together.
  void writeGroup(const std::vector<std::string>& messages);
  // Replaces the sink; later messages go to the new one.
  void setSink(std::unique_ptr<LogSink> sink);
  // Turns the date-and-time header on or off.
  void setHeader(bool on) { header_.store(on); }

  // Makes the calling thread the exit's writer, for the rest of the process. Its messages wait
  // for the lock and for the console only until `wait` from now; past that, a message that
  // cannot have the lock goes to the file alone (the console stays with the writer that holds
  // the lock, which may be blocked on it for good), and the console gets no more than it takes
  // at once. So an exit ends promptly whatever the console does, and the file gets its lines.
  void beginExit(std::chrono::milliseconds wait);

 private:
  // The line of a message by the write rule.
  std::string line(std::string_view message) const;
  void writeAsExit(const std::vector<std::string>& lines);

  std::timed_mutex mutex_;
  std::unique_ptr<LogSink> sink_;
  std::atomic<bool> header_;
  std::atomic<std::thread::id> exitWriter_{};
  // Used by the exit's writer alone.
  SteadyTime exitDeadline_{};
  bool exitLockedOut_ = false;
};

// The process-wide run log: standard error with the header at first, until createLog.
RunLog& runLog();

// Opens the run log on file, alone (silentConsole) or together with standard output, drops the
// header and logs the "Log created at" line. On failure the log stays as it was.
Status createLog(const std::string& file, bool silentConsole);

// Logs one message that is already formatted.
void logText(std::string_view message);

// Logs messages that are already formatted, with no other line between them.
void logTexts(const std::vector<std::string>& messages);

// Logs a printf-style message.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs the operands joined by single blanks, with a line feed at the end.
void logOperands(const std::vector<std::string>& operands);

}  // namespace tamsevo
