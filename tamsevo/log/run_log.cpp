#include "tamsevo/log/run_log.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "tamsevo/base/kept_until_exit.h"
#include "tamsevo/log/log_file.h"
#include "tamsevo/log/log_time.h"
#include "tamsevo/platform/files.h"
#include "tamsevo/platform/unique_fd.h"

namespace tamsevo {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Whether a write that took fewer bytes than it was handed (written, -1 on error with the
// error in `error`) failed for good. A short write is checked with a poll that does not wait:
// a pipe whose reader goes away during a write takes part of it and fails only on the next one.
bool writeFailedForGood(int fd, const DescriptorWrite& write) {
  if (write.written < 0) return isLastingWriteError(write.error);
  return waitWritable(fd, 0) == Writability::Failed;
}

// How a write of several messages went: which were taken in full and, when a write failed for
// good, the first message that the descriptor did not take whole (else the message count).
struct MessagesWritten {
  std::vector<bool> whole;
  size_t failedAt;
};

// Writes the messages in order with one gathered write for up to maxGatheredParts() of them. After
// a short or failed write it goes on as one write(2) per message would: the message that was cut,
// or not taken at all, is given up and the next ones are written; with stopWhenFailed, a write that
// failed for good ends it there.
MessagesWritten writeMessages(int fd, const std::vector<std::string_view>& messages,
                              bool stopWhenFailed) {
  std::vector<bool> whole(messages.size(), false);
  std::vector<std::string_view> parts;
  size_t next = 0;
  while (next < messages.size()) {
    const size_t count = std::min<size_t>(messages.size() - next, maxGatheredParts());
    parts.assign(messages.begin() + static_cast<ptrdiff_t>(next),
                 messages.begin() + static_cast<ptrdiff_t>(next + count));
    const DescriptorWrite write = writeGathered(fd, parts);
    size_t taken = write.written > 0 ? static_cast<size_t>(write.written) : 0;
    size_t i = next;
    for (; i < next + count && taken >= messages[i].size(); ++i) {
      taken -= messages[i].size();
      whole[i] = true;
    }
    if (i < next + count && stopWhenFailed && writeFailedForGood(fd, write)) {
      return {std::move(whole), i};
    }
    next = i == next + count ? i : i + 1;
  }
  return {std::move(whole), messages.size()};
}

// How a write of the exit to the console went.
enum class ConsoleWrite { Written, Failed, GaveUp };

// Milliseconds left until the deadline, for waitWritable; never negative.
int millisecondsUntil(SteadyTime deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
}

// Writes the bytes unless a write fails for good, giving up when the descriptor does not take
// more before the deadline. Each piece of at most atomicWriteSize() octets waits until the
// descriptor takes data; a pipe that says so takes that much without blocking.
ConsoleWrite writeBeforeDeadline(int fd, std::string_view bytes, SteadyTime deadline) {
  while (!bytes.empty()) {
    const Writability ready = waitWritable(fd, millisecondsUntil(deadline));
    if (ready == Writability::WaitError) return ConsoleWrite::GaveUp;
    if (ready == Writability::Failed) return ConsoleWrite::Failed;
    if (ready == Writability::NotYet) {
      // millisecondsUntil rounds up, but waits a minute at most: wait again until the deadline.
      if (SteadyClock::now() < deadline) continue;
      return ConsoleWrite::GaveUp;
    }
    const DescriptorWrite write = writeOnce(fd, bytes.substr(0, atomicWriteSize()));
    if (write.written < 0 && isLastingWriteError(write.error)) return ConsoleWrite::Failed;
    if (write.written <= 0 && SteadyClock::now() >= deadline) return ConsoleWrite::GaveUp;
    if (write.written > 0) bytes.remove_prefix(static_cast<size_t>(write.written));
  }
  return ConsoleWrite::Written;
}

// The bytes that the write rule makes of a message; header is put in front when not empty.
std::string formatLogLine(std::string_view header, std::string_view message) {
  std::string line;
  line.reserve(header.size() + message.size() + 1);
  line += header;
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

}  // namespace

void LogSink::writeBefore(std::string_view bytes, SteadyTime) {
  write(bytes);
}

void LogSink::writeToFile(std::string_view bytes) {
  write(bytes);
}

void LogSink::writeGroup(const std::vector<std::string_view>& messages) {
  for (std::string_view message : messages) write(message);
}

void DescriptorSink::write(std::string_view bytes) {
  writeOnce(fd_, bytes);
}

void DescriptorSink::writeGroup(const std::vector<std::string_view>& messages) {
  writeMessages(fd_, messages, false);
}

void DescriptorSink::writeBefore(std::string_view bytes, SteadyTime deadline) {
  writeBeforeDeadline(fd_, bytes, deadline);
}

void TeeSink::write(std::string_view bytes) {
  if (!consoleLost_) {
    const DescriptorWrite write = writeOnce(consoleFd_, bytes);
    if (write.written != static_cast<long long>(bytes.size())) {
      // A console that is slow keeps the line it did not fully take from the file too.
      if (!writeFailedForGood(consoleFd_, write)) return;
      consoleLost_ = true;
    }
  }
  writeOnce(fileFd_, bytes);
}

void TeeSink::writeGroup(const std::vector<std::string_view>& messages) {
  if (consoleLost_) {
    writeMessages(fileFd_, messages, false);
    return;
  }
  // As write does for each: a message the console took in part, or not at all, stays out of the
  // file, unless the console failed for good; that message and all after it go to the file.
  MessagesWritten console = writeMessages(consoleFd_, messages, true);
  if (console.failedAt < messages.size()) consoleLost_ = true;
  std::vector<std::string_view> kept;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (console.whole[i] || i >= console.failedAt) kept.push_back(messages[i]);
  }
  writeMessages(fileFd_, kept, false);
}

void TeeSink::writeBefore(std::string_view bytes, SteadyTime deadline) {
  // The file gets the line whether the console took it, stayed blocked until the deadline or
  // failed for good; only the last drops the console.
  if (!consoleLost_ && writeBeforeDeadline(consoleFd_, bytes, deadline) == ConsoleWrite::Failed) {
    consoleLost_ = true;
  }
  writeOnce(fileFd_, bytes);
}

void TeeSink::writeToFile(std::string_view bytes) {
  writeOnce(fileFd_, bytes);
}

std::string RunLog::line(std::string_view message) const {
  return formatLogLine(header_.load() ? defaultLogHeader() : "", message);
}

void RunLog::write(std::string_view message) {
  std::string text = line(message);
  if (exitWriter_.load() == std::this_thread::get_id()) {
    writeAsExit({std::move(text)});
    return;
  }
  std::lock_guard<std::timed_mutex> lock(mutex_);
  sink_->write(text);
}

void RunLog::writeGroup(const std::vector<std::string>& messages) {
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  for (const std::string& message : messages) lines.push_back(line(message));
  if (exitWriter_.load() == std::this_thread::get_id()) {
    writeAsExit(lines);
    return;
  }
  std::vector<std::string_view> views(lines.begin(), lines.end());
  std::lock_guard<std::timed_mutex> lock(mutex_);
  sink_->writeGroup(views);
}

void RunLog::setSink(std::unique_ptr<LogSink> sink) {
  std::lock_guard<std::timed_mutex> lock(mutex_);
  sink_ = std::move(sink);
}

void RunLog::beginExit(std::chrono::milliseconds wait) {
  exitDeadline_ = SteadyClock::now() + wait;
  exitWriter_.store(std::this_thread::get_id());
}

void RunLog::writeAsExit(const std::vector<std::string>& lines) {
  if (!exitLockedOut_ && mutex_.try_lock_until(exitDeadline_)) {
    std::lock_guard<std::timed_mutex> lock(mutex_, std::adopt_lock);
    for (const std::string& text : lines) sink_->writeBefore(text, exitDeadline_);
    return;
  }
  // The holder of the lock may be blocked on the console for good; it keeps the console, and
  // the sink, which only createLog changes before any other thread exists, is read alike by both.
  exitLockedOut_ = true;
  for (const std::string& text : lines) sink_->writeToFile(text);
}

RunLog& runLog() {
  static KeptUntilExit<RunLog> log(std::make_unique<DescriptorSink>(STDERR_FILENO), true);
  return *log;
}

Status createLog(const std::string& file, bool silentConsole) {
  Result<UniqueFd> opened = openLogFile(file);
  if (!opened) return opened.error();
  const int fd = opened->get();
  if (silentConsole) {
    runLog().setSink(std::make_unique<DescriptorSink>(fd));
  } else {
    runLog().setSink(std::make_unique<TeeSink>(STDOUT_FILENO, fd));
  }
  // Only now that no sink writes to an earlier log file may that one close.
  static KeptUntilExit<UniqueFd> logFile;
  *logFile = std::move(*opened);
  runLog().setHeader(false);
  logOperands({"Log created at", defaultTimeText()});
  return {};
}

void logText(std::string_view message) {
  runLog().write(message);
}

void logTexts(const std::vector<std::string>& messages) {
  runLog().writeGroup(messages);
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(message.data(), message.size() + 1, format, args);
  va_end(args);
  logText(message);
}

void logOperands(const std::vector<std::string>& operands) {
  std::string message;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) message += ' ';
    message += operands[i];
  }
  message += '\n';
  logText(message);
}

}  // namespace tamsevo
