// The streaming JSON reader: what it accepts is what a full JSON parser accepts, and strings come
// out decoded.
#include "tamsevo/query/message/json_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tamsevo {
namespace {

// Reads one JSON value and then demands the end of the text. In 1 2 or [1]] the first value is
// sound by itself, so it takes atEnd to turn the leftovers into a rejection.
bool readsWhole(const std::string& text) {
  JsonReader in(text);
  return in.skipValue() && in.atEnd();
}

TEST(JsonReaderTest, AcceptsWhatAFullParserAccepts) {
  const char* texts[] = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "12",
      "-1.5e+3",
      "1E2",
      "\"\"",
      "[]",
      "{}",
      " [ 1 , 2 ] ",
      R"({"a":[{"b":{}},[[]],"c"],"d":null})",
      R"("\u00e9\ud83d\ude00\n\/\\\"")",
      "\"é\"",
      // Faults.
      "",
      " ",
      "nul",
      "True",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "+1",
      "[1,]",
      "[,1]",
      "{\"a\"}",
      "{\"a\":1,}",
      "{a:1}",
      "{\"a\":1 \"b\":2}",
      "[1 2]",
      "[",
      "]",
      "{\"a\":[}",
      "1 2",
      "\"abc",
      "\"a\tb\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\ud83d\"",
      "\"\\ude00\"",
      "\"\\ud83d\\u0041\"",
      "\"\xff\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      "[1]]",
      "{\"a\":1}}",
      "nullnull",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // The table holds no expected results: the full parser's verdict on the same text is the
    // expectation, so a new text can be added without stating whether it is valid.
    EXPECT_EQ(readsWhole(text), nlohmann::json::accept(text));
  }
}

TEST(JsonReaderTest, ReadsMembersAndDecodesStrings) {
  JsonReader in(
      R"( {"k\u0041y" : "x\u00e9\ud83d\ude00\t", "skip":[1,{"a":[]}], "b":true,"n":null} )");
  std::string key, value;
  bool flag = false;
  ASSERT_TRUE(in.beginObject());
  ASSERT_TRUE(in.nextMember(key));
  EXPECT_EQ(key, "kAy");
  ASSERT_EQ(in.peek(), JsonReader::Kind::String);
  ASSERT_TRUE(in.readString(value));
  EXPECT_EQ(value, "x\xc3\xa9\xf0\x9f\x98\x80\t");
  ASSERT_TRUE(in.nextMember(key));
  ASSERT_EQ(in.peek(), JsonReader::Kind::Array);
  // The array must be consumed together with its nested object, or the next nextMember would not
  // arrive at b.
  ASSERT_TRUE(in.skipValue());
  ASSERT_TRUE(in.nextMember(key));
  ASSERT_TRUE(in.readBool(flag));
  EXPECT_TRUE(flag);
  ASSERT_TRUE(in.nextMember(key));
  EXPECT_EQ(key, "n");
  ASSERT_TRUE(in.readNull());
  // The closing brace makes nextMember return false, and ok() confirms that this was a regular end
  // and not a fault.
  EXPECT_FALSE(in.nextMember(key));
  EXPECT_TRUE(in.ok());
  EXPECT_TRUE(in.atEnd());
}

}  // namespace
}  // namespace tamsevo
