/*
 * Checks how the process ends: check() logs a line chosen by the error, prints the report through
 * the printer set beforehand, logs a closing line and exits with 1, while a null error lets it
 * return. A signal reaches the same ending through the interrupt watcher. Since these paths end
 * the process, each runs in a child made by EXPECT_EXIT, and the parent then examines the status,
 * standard error and, where a log was opened, the log file the child left behind.
 */
#include "tamsevo/cli/exit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tamsevo/log/run_log.h"
#include "tests/log/test_files.h"

namespace tamsevo {
namespace {

using testing_files::readFile;
using testing_files::TempDirTest;

// Matches the date and time put before a message, including the blank that follows them.
const char kHeaderPattern[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
const char kNoAddressesReport[] = "\nNo IPs FOUND\n\n";

// The lines of a run log file after its "Log created at" line.
std::string afterFirstLine(const std::string& text) {
  // Cuts off the first line, which holds the creation time and so differs from run to run. Text
  // without a line break gives an empty string.
  size_t end = text.find('\n');
  return end == std::string::npos ? "" : text.substr(end + 1);
}

// Bounded wait for the process to be ended by another thread; ends it with status 3 otherwise.
[[noreturn]] void waitToBeEnded() {
  // 500 sleeps of 10 ms bound the wait to about 5 seconds. Status 3 differs from the expected 1,
  // so a missed signal fails the test instead of hanging it.
  for (int i = 0; i < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  _exit(3);
}

TEST(CheckTest, NoErrorReturnsAndWritesNothing) {
  // Status 7 can only come from the line after check(), which proves that it returned.
  EXPECT_EXIT(
      {
        setReportPrinter([] { logText("report"); });
        check(nullptr);
        _exit(7);
      },
      testing::ExitedWithCode(7), testing::Eq(""));
}

TEST(CheckTest, CriticalErrorBeforeTheLogIsOpenGoesToStandardErrorWithHeaders) {
  // Without an open log each of the three messages gets its own header, placed before the
  // message's leading line break, hence h three times.
  const std::string h = kHeaderPattern;
  EXPECT_EXIT(
      {
        setReportPrinter([] { logText(kNoAddressesReport); });
        const Error error("can't initialize log: boom");
        check(&error);
      },
      testing::ExitedWithCode(1),
      testing::MatchesRegex(h + "\nCritical error: can't initialize log: boom\n" + h +
                            "\nNo IPs FOUND\n\n" + h + "\nExiting with an error\\.\\.\\.\n"));
}

class CheckOpenLogTest : public TempDirTest {};

TEST_F(CheckOpenLogTest, ExitsByErrorIdentity) {
  struct Case {
    const char* name;
    const Error* error;
    bool withReport;
    std::string logged;
  };
  // Same text as errInterrupt but a different object: it must be reported as a critical error,
  // which shows that the text does not decide.
  const Error lookalike("interrupt");
  const Error failure("can't initialize log: open x: permission denied");
  const Case cases[] = {
      {"the interrupt error itself", &errInterrupt, true,
       "\nSignal catched: interrupt\n\nNo IPs FOUND\n\n\nExiting with an interrupt...\n"},
      {"another error saying interrupt", &lookalike, true,
       "\nCritical error: interrupt\n\nNo IPs FOUND\n\n\nExiting with an error...\n"},
      {"a failure", &failure, true,
       "\nCritical error: can't initialize log: open x: permission denied\n\nNo IPs FOUND\n\n"
       "\nExiting with an error...\n"},
      {"no report printer set", &errInterrupt, false,
       "\nSignal catched: interrupt\n\nExiting with an interrupt...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference is the case's index, giving each case its own log file.
    const std::string file = path(std::string("run-") + std::to_string(&c - cases) + ".log");
    // The printer is set in the child alone, so it does not carry over to the last case, which
    // expects no report. Status 2 marks a log that could not be created.
    EXPECT_EXIT(
        {
          if (!createLog(file, true).ok()) _exit(2);
          if (c.withReport) setReportPrinter([] { logText(kNoAddressesReport); });
          check(c.error);
        },
        testing::ExitedWithCode(1), testing::Eq(""));
    EXPECT_EQ(afterFirstLine(readFile(file)), c.logged);
  }
}

class InterruptWatcherTest : public TempDirTest {};

TEST_F(InterruptWatcherTest, EachSignalLeadsToTheInterruptExit) {
  for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string file = path("run-" + std::to_string(signal) + ".log");
    EXPECT_EXIT(
        {
          if (!createLog(file, true).ok()) _exit(2);
          setReportPrinter([] { logText(kNoAddressesReport); });
          startInterruptWatcher();
          // A thread made later inherits the blocked signals and leaves them to the watcher.
          std::thread worker([] { logText("worker started"); });
          worker.join();
          ::kill(::getpid(), signal);
          waitToBeEnded();
        },
        testing::ExitedWithCode(1), testing::Eq(""));
    // The worker is joined before the signal is sent, so its line comes first.
    EXPECT_EQ(afterFirstLine(readFile(file)),
              "worker started\n\nSignal catched: interrupt\n\nNo IPs FOUND\n\n"
              "\nExiting with an interrupt...\n");
  }
}

TEST_F(InterruptWatcherTest, SeveralSignalsMakeOneInterruptExit) {
  const std::string file = path("run.log");
  EXPECT_EXIT(
      {
        if (!createLog(file, true).ok()) _exit(2);
        // A slow report leaves time for the later signals to be (wrongly) acted on.
        setReportPrinter([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          logText(kNoAddressesReport);
        });
        startInterruptWatcher();
        for (int signal : {SIGINT, SIGINT, SIGTERM, SIGHUP}) ::kill(::getpid(), signal);
        waitToBeEnded();
      },
      testing::ExitedWithCode(1), testing::Eq(""));
  // The exact match admits one signal line, one report and one closing line, however many signals
  // arrived during the slow report.
  EXPECT_EQ(afterFirstLine(readFile(file)),
            "\nSignal catched: interrupt\n\nNo IPs FOUND\n\n\nExiting with an interrupt...\n");
}

}  // namespace
}  // namespace tamsevo
