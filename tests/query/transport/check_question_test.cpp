#include <gtest/gtest.h>

#include <string>

#include "tamsevo/query/transport/plain_exchange.h"

namespace tamsevo {
namespace {

dns::Message withQuestion(const std::string& name, uint16_t type) {
  dns::Message message;
  message.Question.push_back({name, type, 1});
  return message;
}

TEST(CheckQuestionTest, ComparesNamesAsLabelOctets) {
  // Names of 255 wire octets (three labels of 63 and one of 61), one with its first letter
  // escaped; and a label of 64 octets, which makes the text no name: such texts compare as texts.
  const std::string label63(63, 'x');
  const std::string longest =
      label63 + "." + label63 + "." + label63 + "." + std::string(61, 'x') + ".";
  const std::string label64 = std::string(64, 'x') + ".test.";
  const std::string label64Error =
      "bad question section: mismatched name \"\\\\120" + label64.substr(1) + "\"";
  struct Case {
    const char* name;
    std::string asked;     // as the query carries it (the -u text made fully qualified)
    std::string answered;  // as the reply's parser writes it
    uint16_t answeredType;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"same name", "www.example.test.", "www.example.test.", 1, nullptr},
      {"letter case only", "WWW.Example.test.", "www.example.TEST.", 1, nullptr},
      // The query sends the UTF-8 octets; the reply's text escapes them as \DDD.
      {"non-ascii octets", "bücher.example.test.", "b\\195\\188cher.example.test.", 1, nullptr},
      {"escaped letters", "\\065b.test.", "ab.test.", 1, nullptr},
      {"dot inside a label is no label break", "a\\.b.test.", "a.b.test.", 1,
       "bad question section: mismatched name \"a.b.test.\""},
      {"other octets", "bücher.test.", "b\\195\\189cher.test.", 1,
       "bad question section: mismatched name \"b\\\\195\\\\189cher.test.\""},
      {"other type", "a.test.", "a.test.", 28, "bad question section: mismatched type AAAA"},
      {"the longest name, escaped", longest, "\\120" + longest.substr(1), 1, nullptr},
      {"a label too long is no name", label64, "\\120" + label64.substr(1), 1,
       label64Error.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status checked =
        checkQuestion(withQuestion(c.asked, 1), withQuestion(c.answered, c.answeredType));
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tamsevo
