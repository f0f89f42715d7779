// Runs every saved fuzz input, seeds and crash reproducers alike, through the fuzz entry
// points; an input that breaks an invariant aborts the test program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"

namespace tamsevo {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> fileOctets(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Feeds every regular file below the target's corpus and regression folders to run; gives
// how many there were.
size_t runSaved(const std::string& target, void (*run)(std::span<const uint8_t>)) {
  size_t count = 0;
  for (const char* folder : {"corpus", "regressions"}) {
    fs::path root = fs::path(TAMSEVO_FUZZ_DIR) / folder / target;
    if (!fs::is_directory(root)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
      SCOPED_TRACE(entry.path().string());
      std::vector<uint8_t> input = fileOctets(entry.path());
      run(input);
      ++count;
    }
  }
  return count;
}

TEST(FuzzCorpusTest, RepliesKeepTheirInvariants) {
  EXPECT_GT(runSaved("reply", &fuzz::replyInput), 0u) << "no saved reply inputs";
}

TEST(FuzzCorpusTest, AddressesKeepTheirInvariants) {
  EXPECT_GT(runSaved("address", &fuzz::addressInput), 0u) << "no saved address inputs";
}

TEST(FuzzCorpusTest, CertificatesKeepTheirInvariants) {
  EXPECT_GT(runSaved("certificate", &fuzz::certificateInput), 0u) << "no saved certificate inputs";
}

TEST(FuzzCorpusTest, HttpResponsesKeepTheirInvariants) {
  EXPECT_GT(runSaved("http1", &fuzz::http1Input), 0u) << "no saved HTTP/1.1 responses";
}

TEST(FuzzCorpusTest, StampsKeepTheirInvariants) {
  EXPECT_GT(runSaved("stamp", &fuzz::stampInput), 0u) << "no saved stamp payloads";
}

}  // namespace
}  // namespace tamsevo
