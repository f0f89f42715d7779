#include "tamsevo/cli/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tamsevo/cli/exit.h"
#include "tamsevo/cli/options.h"
#include "tamsevo/log/run_log.h"
#include "tests/log/test_files.h"

namespace tamsevo {
namespace {

using testing_files::readFile;
using testing_files::TempDirTest;
using testing_files::writeFile;

class StartupTest : public TempDirTest {};

TEST_F(StartupTest, RunLogOpensInTheWorkingFolderAndHoldsTheStartupLines) {
  writeFile(path("logfile.log"), "left by an earlier run\n");
  std::vector<std::string> args = {
      "./tamsevo", "-q",   "-d",       "https://user:secret@dns.example.net/dns-query",
      "--",        "word", "tab\there"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  EXPECT_EXIT(
      {
        if (::chdir(dir_.c_str()) != 0) _exit(2);
        flagQuiet = true;
        openRunLog();
        logStartupLines(static_cast<int>(argv.size()), argv.data());
        _exit(0);
      },
      testing::ExitedWithCode(0), testing::Eq(""));
  std::string logged = readFile(path("logfile.log"));
  ASSERT_EQ(logged.rfind("Log created at ", 0), 0u) << logged;
  EXPECT_EQ(logged.substr(logged.find('\n') + 1),
            "Tamsevo v0.1\n"
            "\n"
            "Command-line arguments: [\"-q\" \"-d\" "
            "\"https://user:xxxxx@dns.example.net/dns-query\" \"--\" \"word\" \"tab\\there\"]\n"
            "\n"
            "Init completed\n");
}

TEST_F(StartupTest, NoArgumentsGiveAnEmptyList) {
  std::string program = "tamsevo";
  char* argv[] = {program.data(), nullptr};
  EXPECT_EXIT(
      {
        if (!createLog(path("run.log"), true).ok()) _exit(2);
        logStartupLines(1, argv);
        _exit(0);
      },
      testing::ExitedWithCode(0), testing::Eq(""));
  std::string logged = readFile(path("run.log"));
  EXPECT_EQ(logged.substr(logged.find('\n') + 1),
            "Tamsevo v0.1\n\nCommand-line arguments: []\n\nInit completed\n");
}

TEST_F(StartupTest, RunLogThatCannotOpenEndsTheRunWithACriticalError) {
  ::mkdir(path("logfile.log").c_str(), 0755);
  writeFile(path("logfile.log/inside"), "x");
  const std::string h = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_EXIT(
      {
        if (::chdir(dir_.c_str()) != 0) _exit(2);
        setReportPrinter([] { logText("\nNo IPs FOUND\n\n"); });
        openRunLog();
        _exit(0);
      },
      testing::ExitedWithCode(1),
      testing::MatchesRegex(h +
                            "\nCritical error: can't initialize log: can't remove a file "
                            "'logfile\\.log': remove logfile\\.log: directory not empty\n" +
                            h + "\nNo IPs FOUND\n\n" + h + "\nExiting with an error\\.\\.\\.\n"));
}

}  // namespace
}  // namespace tamsevo
