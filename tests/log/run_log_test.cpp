#include "tamsevo/log/run_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tamsevo/platform/unique_fd.h"
#include "tests/log/log_capture.h"
#include "tests/log/test_files.h"

namespace tamsevo {
namespace {

using testing_files::readFile;
using testing_files::TempDirTest;
using testing_files::writeFile;
using testing_log::RecordingSink;

const std::regex kHeader(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
const char kTimeText[] =
    R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])? [+-]\d{4} \S+ m=\+\d+\.\d{9})";

// Splits a log file into its first line (without the line feed) and the rest.
std::pair<std::string, std::string> splitFirstLine(const std::string& text) {
  size_t end = text.find('\n');
  if (end == std::string::npos) return {text, ""};
  return {text.substr(0, end), text.substr(end + 1)};
}

void expectLogCreatedLine(const std::string& line) {
  EXPECT_TRUE(std::regex_match(line, std::regex(std::string("Log created at ") + kTimeText)))
      << line;
}

TEST(RunLogTest, WriteRule) {
  struct Case {
    const char* message;
    const char* written;
  };
  const Case cases[] = {
      {"", "\n"},
      {"\n", "\n"},
      {"a", "a\n"},
      {"a\n", "a\n"},
      {"a\n\n", "a\n\n"},
      {"a\nb", "a\nb\n"},
      {"\nInit completed\n", "\nInit completed\n"},
      {"\nCommand-line arguments: []", "\nCommand-line arguments: []\n"},
  };
  for (bool header : {true, false}) {
    std::vector<std::string> writes;
    RunLog log(std::make_unique<RecordingSink>(&writes), header);
    for (const Case& c : cases) log.write(c.message);
    ASSERT_EQ(writes.size(), std::size(cases)) << "one write per message";
    for (size_t i = 0; i < writes.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "header " << header << ", message " << i);
      std::string written = writes[i];
      if (header) {
        ASSERT_GE(written.size(), 20u);
        EXPECT_TRUE(std::regex_match(written.substr(0, 20), kHeader)) << written;
        written.erase(0, 20);
      }
      EXPECT_EQ(written, cases[i].written);
    }
  }
}

TEST(RunLogTest, HeaderSwitchAndSinkChange) {
  std::vector<std::string> first;
  std::vector<std::string> second;
  RunLog log(std::make_unique<RecordingSink>(&first), true);
  log.write("one");
  log.setSink(std::make_unique<RecordingSink>(&second));
  log.setHeader(false);
  log.write("two");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(first[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} one\n)")))
      << first[0];
  EXPECT_EQ(second, std::vector<std::string>{"two\n"});
}

// Notes when a write starts while another is still under way.
class OverlapSink : public LogSink {
 public:
  void write(std::string_view bytes) override {
    if (inside_.exchange(true)) overlapped_ = true;
    std::this_thread::yield();
    text_ += bytes;
    inside_ = false;
  }
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
  std::string text_;
};

TEST(RunLogTest, ConcurrentMessagesAreWrittenOneAtATime) {
  auto sink = std::make_unique<OverlapSink>();
  OverlapSink* observed = sink.get();
  RunLog log(std::move(sink), false);
  constexpr int kThreads = 4;
  constexpr int kMessages = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kMessages; ++i) log.write("task " + std::to_string(t) + " line");
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(observed->overlapped_.load());
  EXPECT_EQ(observed->text_.size(),
            size_t{kThreads * kMessages * std::string("task 0 line\n").size()});
}

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// While it lives, SIGPIPE is ignored, as the program ignores it: a write to a pipe whose reader
// has gone fails with EPIPE instead of ending the test.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() : previous_(std::signal(SIGPIPE, SIG_IGN)) {}
  ~IgnoreSigpipe() { std::signal(SIGPIPE, previous_); }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  void (*previous_)(int);
};

// The write end of a pipe whose reader has gone.
UniqueFd closedPipe() {
  int ends[2];
  if (::pipe(ends) != 0) return UniqueFd();
  ::close(ends[0]);
  return UniqueFd(ends[1]);
}

class TeeSinkTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    file_ = UniqueFd(::open(path("log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    ASSERT_GE(file_.get(), 0);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
    pipeRead_ = UniqueFd(ends[0]);
    pipeWrite_ = UniqueFd(ends[1]);
  }

  // Fills the console pipe, then frees one page, so that a longer write is taken only in part;
  // gives the number of octets left queued.
  size_t fillPipeButOnePage() {
    std::string chunk(65536, 'f');
    size_t queued = 0;
    for (int i = 0; i < 64; ++i) {
      ssize_t put = ::write(pipeWrite_.get(), chunk.data(), chunk.size());
      if (put <= 0) break;
      queued += static_cast<size_t>(put);
    }
    char page[4096];
    EXPECT_EQ(::read(pipeRead_.get(), page, sizeof page), ssize_t{sizeof page});
    return queued - sizeof page;
  }

  // Everything that waits in the pipe.
  std::string drainPipe() {
    std::string text;
    char buffer[65536];
    for (int i = 0; i < 64; ++i) {
      ssize_t got = ::read(pipeRead_.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }

  UniqueFd file_;
  UniqueFd pipeRead_;
  UniqueFd pipeWrite_;
};

TEST_F(TeeSinkTest, WritesConsoleThenFile) {
  TeeSink sink(pipeWrite_.get(), file_.get());
  sink.write("line\n");
  EXPECT_EQ(drainPipe(), "line\n");
  EXPECT_EQ(readFile(path("log")), "line\n");
}

// A console that fails for good: its descriptor and the error its writes meet.
struct FailingConsole {
  const char* name;
  UniqueFd (*open)();
};

const FailingConsole kFailingConsoles[] = {
    {"reader gone (EPIPE)", [] { return closedPipe(); }},
    {"device full (ENOSPC)", [] { return UniqueFd(::open("/dev/full", O_WRONLY)); }},
    {"not open for writing (EBADF)", [] { return UniqueFd(::open("/dev/null", O_RDONLY)); }},
};

// The three ways a message reaches the sink, each handing over `line`; each gives the text that
// the file should receive.
struct SinkPath {
  const char* name;
  std::string (*write)(LogSink& sink, const std::string& line);
};

const SinkPath kSinkPaths[] = {
    {"write",
     [](LogSink& sink, const std::string& line) {
       sink.write(line);
       return line;
     }},
    {"group",
     [](LogSink& sink, const std::string& line) {
       sink.writeGroup({line, "and " + line});
       return line + "and " + line;
     }},
    {"exit",
     [](LogSink& sink, const std::string& line) {
       sink.writeBefore(line, SteadyClock::now() + std::chrono::seconds(5));
       return line;
     }},
};

TEST_F(TeeSinkTest, AConsoleThatFailsIsDroppedAndTheFileGetsEveryLine) {
  IgnoreSigpipe ignore;
  for (const FailingConsole& kind : kFailingConsoles) {
    for (const SinkPath& first : kSinkPaths) {
      SCOPED_TRACE(testing::Message() << kind.name << ", failing first in " << first.name);
      ASSERT_EQ(::ftruncate(file_.get(), 0), 0);
      UniqueFd console = kind.open();
      ASSERT_GE(console.get(), 0);
      TeeSink sink(console.get(), file_.get());
      std::string expected = first.write(sink, "first\n");
      EXPECT_EQ(readFile(path("log")), expected);
      // The console's number now leads to a pipe that works: nothing more may reach it.
      ASSERT_GE(::dup2(pipeWrite_.get(), console.get()), 0);
      for (const SinkPath& later : kSinkPaths) {
        expected += later.write(sink, std::string(later.name) + "\n");
      }
      EXPECT_EQ(readFile(path("log")), expected);
      EXPECT_EQ(drainPipe(), "") << "the console was written after it failed";
    }
  }
}

TEST_F(TeeSinkTest, ALinePartlyShownWhenTheReaderGoesReachesTheFileWhole) {
  IgnoreSigpipe ignore;
  const size_t queued = fillPipeButOnePage();
  const int flags = ::fcntl(pipeWrite_.get(), F_GETFL);
  ASSERT_EQ(::fcntl(pipeWrite_.get(), F_SETFL, flags & ~O_NONBLOCK), 0);
  const std::string message(16384, 'm');
  TeeSink sink(pipeWrite_.get(), file_.get());
  std::thread writer([&] { sink.write(message); });
  // Once the console holds part of the message, the write waits for room; the reader goes.
  int held = 0;
  for (int i = 0; i < 10000 && static_cast<size_t>(held) <= queued; ++i) {
    ASSERT_EQ(::ioctl(pipeRead_.get(), FIONREAD, &held), 0);
    if (static_cast<size_t>(held) <= queued) std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(static_cast<size_t>(held), queued) << "the console never took part of the line";
  pipeRead_ = UniqueFd();
  writer.join();
  EXPECT_EQ(readFile(path("log")), message);
  sink.write("next\n");
  EXPECT_EQ(readFile(path("log")), message + "next\n");
}

TEST_F(TeeSinkTest, ShortConsoleWriteKeepsTheLineOutOfTheFile) {
  const size_t queued = fillPipeButOnePage();

  const std::string message(16384, 'm');
  TeeSink sink(pipeWrite_.get(), file_.get());
  sink.write(message);
  size_t taken = drainPipe().size() - queued;
  ASSERT_GT(taken, 0u) << "the console write should be short, not failed";
  ASSERT_LT(taken, message.size());
  EXPECT_EQ(readFile(path("log")), "");
}

TEST_F(TeeSinkTest, FailedFileWriteStillShowsOnTheConsole) {
  UniqueFd readOnly(::open(path("log").c_str(), O_RDONLY));
  ASSERT_GE(readOnly.get(), 0);
  TeeSink sink(pipeWrite_.get(), readOnly.get());
  sink.write("line\n");
  EXPECT_EQ(drainPipe(), "line\n");
  EXPECT_EQ(readFile(path("log")), "");
}

TEST_F(TeeSinkTest, GroupGoesToConsoleThenFileAndLinesTheConsoleCutStayOutOfTheFile) {
  // More messages than one writev takes, to cross its limit of parts.
  std::vector<std::string> many;
  for (int i = 0; i < 2500; ++i) many.push_back(std::to_string(i) + "\n");
  std::string all;
  for (const std::string& line : many) all += line;
  {
    TeeSink sink(pipeWrite_.get(), file_.get());
    sink.writeGroup(std::vector<std::string_view>(many.begin(), many.end()));
    EXPECT_EQ(drainPipe(), all);
    EXPECT_EQ(readFile(path("log")), all);
  }

  // A console that fails for good leaves every line to the file.
  UniqueFd readOnly(::open("/dev/null", O_RDONLY));
  ASSERT_GE(readOnly.get(), 0);
  TeeSink failing(readOnly.get(), file_.get());
  failing.writeGroup({"a\n", "b\n"});
  all += "a\nb\n";
  EXPECT_EQ(readFile(path("log")), all);

  // A console that takes the group in part: the lines it took whole reach the file, the cut one
  // does not, and the lines after it are written on as single writes would be.
  const size_t queued = fillPipeButOnePage();
  const std::string whole(1000, 'w');
  const std::string cut(16384, 'c');
  TeeSink sink(pipeWrite_.get(), file_.get());
  sink.writeGroup({whole, cut, "after\n"});
  const std::string console = drainPipe().substr(queued);
  ASSERT_GT(console.size(), whole.size()) << "the console should cut the second line";
  ASSERT_LT(console.size(), whole.size() + cut.size());
  EXPECT_EQ(console, whole + cut.substr(0, console.size() - whole.size()));
  // The pipe was full after the cut, so "after" was refused by the console as well.
  EXPECT_EQ(readFile(path("log")), all + whole);
}

class CreateLogTest : public TempDirTest {};

// createLog changes the process-wide log, so each run happens in a child process.
TEST_F(CreateLogTest, QuietLogGoesToTheFileAlone) {
  writeFile(path("run.log"), "left by an earlier run\n");
  EXPECT_EXIT(
      {
        int out = ::open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        Status status = createLog(path("run.log"), true);
        logText("a");
        logf("%s v%s\n", "Tamsevo", "0.1");
        logOperands({"p", "q"});
        logText("");
        _exit(status.ok() ? 0 : 1);
      },
      testing::ExitedWithCode(0), testing::Eq(""));
  auto [first, rest] = splitFirstLine(readFile(path("run.log")));
  expectLogCreatedLine(first);
  EXPECT_EQ(rest, "a\nTamsevo v0.1\np q\n\n");
  EXPECT_EQ(readFile(path("stdout")), "");
}

TEST_F(CreateLogTest, ConsoleAndFileGetTheSameLines) {
  EXPECT_EXIT(
      {
        int out = ::open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        Status status = createLog(path("run.log"), false);
        logText("\nInit completed\n");
        _exit(status.ok() ? 0 : 1);
      },
      testing::ExitedWithCode(0), testing::Eq(""));
  std::string logged = readFile(path("run.log"));
  auto [first, rest] = splitFirstLine(logged);
  expectLogCreatedLine(first);
  EXPECT_EQ(rest, "\nInit completed\n");
  EXPECT_EQ(readFile(path("stdout")), logged);
}

TEST_F(CreateLogTest, AConsoleThatFailsLeavesEveryLineToTheFile) {
  EXPECT_EXIT(
      {
        int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, STDOUT_FILENO);
        Status status = createLog(path("run.log"), false);
        logText("after");
        logTexts({"one", "two"});
        _exit(status.ok() ? 0 : 1);
      },
      testing::ExitedWithCode(0), testing::Eq(""));
  auto [first, rest] = splitFirstLine(readFile(path("run.log")));
  expectLogCreatedLine(first);
  EXPECT_EQ(rest, "after\none\ntwo\n");
}

TEST_F(CreateLogTest, FailureLeavesTheStartState) {
  ::mkdir(path("run.log").c_str(), 0755);
  writeFile(path("run.log/inside"), "x");
  EXPECT_EXIT(
      {
        Status status = createLog(path("run.log"), false);
        logText(status.ok() ? "opened" : status.error().message());
        _exit(0);
      },
      testing::ExitedWithCode(0),
      testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                            "can't remove a file '" +
                            dir_ + "/run.log': remove " + dir_ +
                            "/run.log: directory not empty\n"));
}

}  // namespace
}  // namespace tamsevo
