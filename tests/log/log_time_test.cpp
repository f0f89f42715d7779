// The time texts of the run log: the line header and the "Log created at" time.
#include "tamsevo/log/log_time.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace tamsevo {
namespace {

const std::regex kHeader(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
const char kTimeText[] =
    R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])? [+-]\d{4} \S+ m=\+\d+\.\d{9})";

TEST(LogTimeTest, DefaultLogHeaderShape) {
  std::string header = defaultLogHeader();
  EXPECT_TRUE(std::regex_match(header, kHeader)) << header;
}

TEST(LogTimeTest, DefaultTimeTextShapeAndMonotonicPart) {
  const std::regex shape{std::string(kTimeText)};
  const std::regex seconds(R"(m=\+(\d+\.\d{9})$)");
  double previous = 0;
  for (int i = 0; i < 2; ++i) {
    std::string text = defaultTimeText();
    ASSERT_TRUE(std::regex_match(text, shape)) << text;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, seconds)) << text;
    double sinceStart = std::stod(match[1]);
    EXPECT_GE(sinceStart, previous);
    EXPECT_LT(sinceStart, 600.0) << "counted from the program's start";
    previous = sinceStart;
  }
}

TEST(LogTimeTest, DefaultTimeTextNamesTheLocalZone) {
  EXPECT_EXIT(
      {
        setenv("TZ", "IST-5:30", 1);
        tzset();
        std::string text = defaultTimeText();
        (void)!::write(STDERR_FILENO, text.data(), text.size());
        _exit(0);
      },
      testing::ExitedWithCode(0),
      testing::MatchesRegex(
          "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}(\\.[0-9]+)? \\+0530 IST m=\\+[0-9]+\\.[0-9]{9}"));
}

}  // namespace
}  // namespace tamsevo
