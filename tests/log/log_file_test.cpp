// The run log's file: the texts of failed file operations, and making way for the file, its
// folder and opening it for appending.
#include "tamsevo/log/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>

#include "tests/log/test_files.h"

namespace tamsevo {
namespace {

using testing_files::readFile;
using testing_files::TempDirTest;
using testing_files::writeFile;

TEST(PathErrorTextTest, ReasonsReadInLowerCase) {
  struct Case {
    const char* operation;
    const char* path;
    int errorNumber;
    const char* text;
  };
  const Case cases[] = {
      {"remove", "logfile.log", ENOTEMPTY, "remove logfile.log: directory not empty"},
      {"open", "logs/run.log", EACCES, "open logs/run.log: permission denied"},
      {"mkdir", "logs", ENOENT, "mkdir logs: no such file or directory"},
      {"open", "logfile.log", EISDIR, "open logfile.log: is a directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathErrorText(c.operation, c.path, c.errorNumber), c.text);
  }
}

class OpenLogFileTest : public TempDirTest {};

TEST_F(OpenLogFileTest, Cases) {
  struct Case {
    const char* name;
    const char* file;  // inside the test's folder
    std::function<void(OpenLogFileTest&)> prepare;
    const char* error;  // nullptr when the file opens; "%D" stands for the test's folder
  };
  const Case cases[] = {
      {"missing file is created", "run.log", nullptr, nullptr},
      {"old file is replaced", "run.log",
       [](OpenLogFileTest& t) { writeFile(t.path("run.log"), "old run\n"); }, nullptr},
      {"read-only file is replaced", "run.log",
       [](OpenLogFileTest& t) {
         writeFile(t.path("run.log"), "old run\n");
         ::chmod(t.path("run.log").c_str(), 0444);
       },
       nullptr},
      {"empty folder is replaced", "run.log",
       [](OpenLogFileTest& t) { ::mkdir(t.path("run.log").c_str(), 0755); }, nullptr},
      {"non-empty folder cannot be removed", "run.log",
       [](OpenLogFileTest& t) {
         ::mkdir(t.path("run.log").c_str(), 0755);
         writeFile(t.path("run.log/inside"), "x");
       },
       "can't remove a file '%D/run.log': remove %D/run.log: directory not empty"},
      {"missing folder is created", "logs/run.log", nullptr, nullptr},
      {"existing folder is used", "logs/run.log",
       [](OpenLogFileTest& t) { ::mkdir(t.path("logs").c_str(), 0755); }, nullptr},
      {"only one folder level is created", "a/b/run.log", nullptr,
       "can't create a folder '%D/a/b': mkdir %D/a/b: no such file or directory"},
      {"folder part is cleaned", "./a//b/run.log", nullptr,
       "can't create a folder '%D/a/b': mkdir %D/a/b: no such file or directory"},
      {"folder part is a file", "plain/run.log",
       [](OpenLogFileTest& t) { writeFile(t.path("plain"), ""); },
       "can't create a file '%D/plain/run.log': open %D/plain/run.log: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    if (c.prepare) c.prepare(*this);
    const std::string file = path(c.file);
    Result<UniqueFd> opened = openLogFile(file);
    if (c.error != nullptr) {
      ASSERT_FALSE(opened.ok());
      std::string expected = std::regex_replace(c.error, std::regex("%D"), dir_);
      EXPECT_EQ(opened.error().message(), expected);
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_NE(status.st_mode & S_IWUSR, 0u) << "a new file is writable";
    EXPECT_EQ(readFile(file), "");
    ASSERT_EQ(::write(opened->get(), "x\n", 2), 2);
    ASSERT_EQ(::write(opened->get(), "y\n", 2), 2);
    EXPECT_EQ(readFile(file), "x\ny\n");
  }
}

// Every entry under a folder with a file's text, or "<folder>" for a folder.
std::map<std::string, std::string> entriesUnder(const std::string& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    entries[entry.path().string()] =
        entry.is_directory() ? "<folder>" : readFile(entry.path().string());
  }
  return entries;
}

TEST_F(OpenLogFileTest, ALinkIsRemovedAndNeverFollowed) {
  struct Case {
    const char* name;
    void (*prepareTarget)(const std::string& target);  // nullptr leaves the target missing
  };
  const Case cases[] = {
      {"dangling link", nullptr},
      {"link to a file", [](const std::string& target) { writeFile(target, "not ours\n"); }},
      {"link to a folder", [](const std::string& target) { ::mkdir(target.c_str(), 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/work");
    // The link points out of the folder that holds it.
    const std::string target = path("outside/target");
    std::filesystem::create_directory(path("outside"));
    if (c.prepareTarget) c.prepareTarget(target);
    const std::string file = path("work/run.log");
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
    const auto outsideBefore = entriesUnder(path("outside"));

    Result<UniqueFd> opened = openLogFile(file);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    ASSERT_EQ(::write(opened->get(), "x\n", 2), 2);
    struct stat status {};
    ASSERT_EQ(::lstat(file.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << "the link was not replaced by a file";
    EXPECT_EQ(readFile(file), "x\n");
    EXPECT_EQ(entriesUnder(path("outside")), outsideBefore) << "the link's target was touched";
  }
}

}  // namespace
}  // namespace tamsevo
