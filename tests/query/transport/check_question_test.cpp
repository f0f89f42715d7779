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
