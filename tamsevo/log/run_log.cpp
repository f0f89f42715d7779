#include "tamsevo/log/run_log.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tamsevo {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The program's start on the monotonic clock, taken while static objects are initialised.
const SteadyTime kProgramStart = SteadyClock::now();

// One write(2) of the bytes; returns how many were taken, or -1.
ssize_t writeOnce(int fd, std::string_view bytes) {
  for (;;) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0 || errno != EINTR) return written;
  }
}

// Writes the messages in order with one writev(2) for up to IOV_MAX of them. After a short or
// failed write it goes on as one write(2) per message would: the message that was cut, or not
// taken at all, is given up and the next ones are written. Tells which were taken in full.
std::vector<bool> writeMessages(int fd, const std::vector<std::string_view>& messages) {
  std::vector<bool> whole(messages.size(), false);
  std::vector<iovec> parts;
  size_t next = 0;
  while (next < messages.size()) {
    const size_t count = std::min<size_t>(messages.size() - next, IOV_MAX);
    parts.clear();
    for (size_t i = next; i < next + count; ++i) {
      parts.push_back({const_cast<char*>(messages[i].data()), messages[i].size()});
    }
    ssize_t written;
    do {
      written = ::writev(fd, parts.data(), static_cast<int>(count));
    } while (written < 0 && errno == EINTR);
    size_t taken = written > 0 ? static_cast<size_t>(written) : 0;
    size_t i = next;
    for (; i < next + count && taken >= messages[i].size(); ++i) {
      taken -= messages[i].size();
      whole[i] = true;
    }
    next = i == next + count ? i : i + 1;
  }
  return whole;
}

// How a write of the exit to the console went.
enum class ConsoleWrite { Written, Failed, GaveUp };

// Milliseconds left until the deadline, for poll(2); never negative.
int millisecondsUntil(SteadyTime deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
}

// Writes the bytes unless a write fails, giving up when the descriptor does not take more before
// the deadline. Each piece of at most PIPE_BUF octets waits until poll says the descriptor
// takes data; a pipe that says so takes that much without blocking.
ConsoleWrite writeBeforeDeadline(int fd, std::string_view bytes, SteadyTime deadline) {
  while (!bytes.empty()) {
    pollfd ready{fd, POLLOUT, 0};
    int polled = poll(&ready, 1, millisecondsUntil(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return ConsoleWrite::Failed;
    if (polled == 0) {
      if (SteadyClock::now() < deadline) continue;  // poll rounds down to whole milliseconds
      return ConsoleWrite::GaveUp;
    }
    ssize_t written = writeOnce(fd, bytes.substr(0, PIPE_BUF));
    if (written <= 0) return ConsoleWrite::Failed;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return ConsoleWrite::Written;
}

void appendDigits(std::string& out, long value, int width) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%0*ld", width, value);
  out += buffer;
}

// "+hhmm" or "-hhmm" of an offset from UTC in seconds.
void appendOffset(std::string& out, long offsetSeconds) {
  long minutes = offsetSeconds / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  appendDigits(out, minutes / 60, 2);
  appendDigits(out, minutes % 60, 2);
}

std::tm localTime(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

// Lexically cleans a path of slash-separated elements: no empty or "." elements, ".." resolved
// where it can be; "." when nothing remains.
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == ".." && !elements.empty() && elements.back() != "..") {
      elements.pop_back();
      continue;
    }
    if (element == ".." && rooted) continue;
    elements.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += elements[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

// The folder part of a file name: everything before its last slash, cleaned; "." without one.
std::string folderOf(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(std::string_view(file).substr(0, slash + 1));
}

// Removes a file or an empty folder. A read-only file needs no special care: unlinking depends on
// the folder's permissions alone.
Status removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int unlinkError = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir of anything but a folder says ENOTDIR; then unlink's reason is the real one.
  int reason = errno == ENOTDIR ? unlinkError : errno;
  return Error(pathErrorText("remove", path, reason));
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
  writeMessages(fd_, messages);
}

void DescriptorSink::writeBefore(std::string_view bytes, SteadyTime deadline) {
  writeBeforeDeadline(fd_, bytes, deadline);
}

void TeeSink::write(std::string_view bytes) {
  // A line that did not fully reach the console is left out of the file too.
  if (writeOnce(consoleFd_, bytes) != static_cast<ssize_t>(bytes.size())) return;
  writeOnce(fileFd_, bytes);
}

void TeeSink::writeGroup(const std::vector<std::string_view>& messages) {
  // As write does for each: only the messages the console took in full go to the file.
  std::vector<bool> whole = writeMessages(consoleFd_, messages);
  if (std::find(whole.begin(), whole.end(), false) == whole.end()) {
    writeMessages(fileFd_, messages);
    return;
  }
  std::vector<std::string_view> shown;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (whole[i]) shown.push_back(messages[i]);
  }
  writeMessages(fileFd_, shown);
}

void TeeSink::writeBefore(std::string_view bytes, SteadyTime deadline) {
  // A console that fails keeps the line from the file, as in write; one that is still blocked at
  // the deadline does not.
  if (writeBeforeDeadline(consoleFd_, bytes, deadline) == ConsoleWrite::Failed) return;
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

std::string formatLogLine(std::string_view header, std::string_view message) {
  std::string line;
  line.reserve(header.size() + message.size() + 1);
  line += header;
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

std::string defaultLogHeader() {
  std::tm local = localTime(std::time(nullptr));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buffer;
}

RunLog& runLog() {
  // Never destroyed: tasks may still log while the process exits.
  static RunLog* log = new RunLog(std::make_unique<DescriptorSink>(STDERR_FILENO), true);
  return *log;
}

std::string pathErrorText(std::string_view operation, std::string_view path, int errorNumber) {
  std::string reason;
  if (const char* description = strerrordesc_np(errorNumber)) {
    reason = description;
  } else {
    reason = "errno " + std::to_string(errorNumber);
  }
  // The system's reasons start with a capital; in these messages they read in lower case.
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return text;
}

Result<UniqueFd> openLogFile(const std::string& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) == 0) {
    Status removed = removeEntry(file);
    if (!removed) return wrap("can't remove a file '" + file + "'", removed.error());
  }
  // Only a missing folder is made, one level deep; any other trouble shows when opening.
  std::string folder = folderOf(file);
  if (folder != "." && ::stat(folder.c_str(), &status) != 0 && errno == ENOENT &&
      ::mkdir(folder.c_str(), 0755) != 0) {
    int reason = errno;
    return Error("can't create a folder '" + folder +
                 "': " + pathErrorText("mkdir", folder, reason));
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    int reason = errno;
    return Error("can't create a file '" + file + "': " + pathErrorText("open", file, reason));
  }
  return UniqueFd(fd);
}

Status createLog(const std::string& file, bool silentConsole) {
  Result<UniqueFd> opened = openLogFile(file);
  if (!opened) return opened.error();
  // The log file stays open until the process ends.
  int fd = opened->release();
  if (silentConsole) {
    runLog().setSink(std::make_unique<DescriptorSink>(fd));
  } else {
    runLog().setSink(std::make_unique<TeeSink>(STDOUT_FILENO, fd));
  }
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

std::string defaultTimeText() {
  std::timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long sinceStart = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - kProgramStart)
                                   .count();
  std::tm local = localTime(now.tv_sec);

  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string text = buffer;
  if (now.tv_nsec != 0) {
    std::snprintf(buffer, sizeof buffer, ".%09ld", now.tv_nsec);
    std::string fraction = buffer;
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += fraction;
  }
  text += ' ';
  appendOffset(text, local.tm_gmtoff);
  text += ' ';
  if (local.tm_zone != nullptr && local.tm_zone[0] != '\0') {
    text += local.tm_zone;
  } else {
    appendOffset(text, local.tm_gmtoff);
  }
  const unsigned long long magnitude =
      sinceStart < 0 ? 0ULL - static_cast<unsigned long long>(sinceStart) : sinceStart;
  std::snprintf(buffer, sizeof buffer, " m=%c%llu.%09llu", sinceStart < 0 ? '-' : '+',
                magnitude / 1000000000ULL, magnitude % 1000000000ULL);
  text += buffer;
  return text;
}

}  // namespace tamsevo
