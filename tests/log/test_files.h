// Helpers for tests that work on files: a private temporary folder and whole-file reads.
#pragma once

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace tamsevo::testing_files {

// Reads a whole file; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes a whole file, replacing what was there.
inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Makes a fresh folder under the system's temporary folder, its name starting with prefix;
// empty when none could be made.
inline std::string makeTempFolder(const std::string& prefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto folder = std::filesystem::temp_directory_path() /
                        (prefix + std::to_string(random()) + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(folder, error)) return folder.string();
  }
  return {};
}

// A fixture that gives each test a fresh folder under the system's temporary folder.
class TempDirTest : public ::testing::Test {
 public:
  // A path inside the test's folder.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 protected:
  void SetUp() override {
    dir_ = makeTempFolder("tamsevo-cli-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

}  // namespace tamsevo::testing_files
