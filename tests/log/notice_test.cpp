#include "tamsevo/log/notice.h"

#include <gtest/gtest.h>

namespace tamsevo {
namespace {

TEST(NoticeTest, QuotesValuesOnlyWhenTheyNeedIt) {
  struct Case {
    const char* name;
    const char* value;
    const char* field;
  };
  const Case cases[] = {
      {"plain", "127.0.0.1:53", "addr=127.0.0.1:53"},
      {"empty", "", "addr=\"\""},
      {"blank", "a b", "addr=\"a b\""},
      {"equals", "a=b", "addr=\"a=b\""},
      {"quote", "a\"b", "addr=\"a\\\"b\""},
      {"control", "a\tb", "addr=\"a\\tb\""},
      {"backslash alone", "a\\b", "addr=a\\b"},
      {"printable utf8", "caf\xc3\xa9", "addr=caf\xc3\xa9"},
      {"invalid utf8", "a\xc3", "addr=\"a\\xc3\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatNotice("ERROR", "response received", {{"addr", c.value}}),
              std::string("ERROR response received ") + c.field)
        << c.name;
  }
}

TEST(NoticeTest, WritesFieldsInOrder) {
  EXPECT_EQ(formatNotice("ERROR", "response received",
                         {{"addr", "[::1]:53"}, {"proto", "udp"}, {"status", "read: i/o timeout"}}),
            "ERROR response received addr=[::1]:53 proto=udp status=\"read: i/o timeout\"");
}

}  // namespace
}  // namespace tamsevo
