// The process-wide run log: every message of a run goes through it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/base/result.h"

namespace tamsevo {

// Owns one open file descriptor and closes it when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  // The descriptor, or -1 when none is held.
  int get() const { return fd_; }
  // Gives up ownership and returns the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Where a log writes the bytes of one message; write failures are swallowed.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Hands over one message's bytes in full.
  virtual void write(std::string_view bytes) = 0;
};

// A sink that writes each message to one file descriptor, which it does not own.
class DescriptorSink : public LogSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  void write(std::string_view bytes) override;

 private:
  int fd_;
};

// The console-and-file writer: each message goes to the console first and, only when that write
// took every byte, to the file. Owns neither descriptor.
class TeeSink : public LogSink {
 public:
  TeeSink(int consoleFd, int fileFd) : consoleFd_(consoleFd), fileFd_(fileFd) {}
  void write(std::string_view bytes) override;

 private:
  int consoleFd_;
  int fileFd_;
};

// A log: a sink, a switch for the date-and-time header, and a lock that makes each message one
// whole write.
class RunLog {
 public:
  RunLog(std::unique_ptr<LogSink> sink, bool header) : sink_(std::move(sink)), header_(header) {}

  // Writes one message by the write rule: header when on, the message, a line feed if missing.
  void write(std::string_view message);
  // Replaces the sink; later messages go to the new one.
  void setSink(std::unique_ptr<LogSink> sink);
  // Turns the date-and-time header on or off.
  void setHeader(bool on) { header_.store(on); }

 private:
  std::mutex mutex_;
  std::unique_ptr<LogSink> sink_;
  std::atomic<bool> header_;
};

// The bytes that the write rule makes of a message; header is put in front when not empty.
std::string formatLogLine(std::string_view header, std::string_view message);

// The default log header of the current local time: "YYYY/MM/DD HH:MM:SS ".
std::string defaultLogHeader();

// The process-wide run log: standard error with the header at first, until createLog.
RunLog& runLog();

// A failed file operation's text: "<operation> <path>: <system's reason>", e.g.
// "remove logfile.log: directory not empty".
std::string pathErrorText(std::string_view operation, std::string_view path, int errorNumber);

// Steps of createLog that touch the file system: clears the way for the file (removing a file or
// an empty folder of that name), creates its missing folder and opens it for appending.
// Returns the open file.
Result<FileDescriptor> openLogFile(const std::string& file);

// Opens the run log on file, alone (silentConsole) or together with standard output, drops the
// header and logs the "Log created at" line. On failure the log stays as it was.
Status createLog(const std::string& file, bool silentConsole);

// Logs one message that is already formatted.
void logText(std::string_view message);

// Logs a printf-style message.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs the operands joined by single blanks, with a line feed at the end.
void logOperands(const std::vector<std::string>& operands);

// The current local time as "2006-01-02 15:04:05.999999999 -0700 MST m=+0.000000000", the last
// part being the seconds since the program started on the monotonic clock.
std::string defaultTimeText();

}  // namespace tamsevo
