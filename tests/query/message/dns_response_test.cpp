// Reading a reply's JSON text into the reduced reply: the reading rules and the error texts.
#include "tamsevo/query/message/dns_response.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tamsevo {
namespace {

// Feeds faulty JSON to readDnsResponse and compares the complete error text. A value of the wrong
// kind is reported with the kind found, the field and the type expected. The answer list and its
// elements share a field name but differ in type: an object in place of the list reports
// []DnsAnswer, while true as an element reports DnsAnswer. Inside an element the field is named
// after DnsAnswer, and at the top level it is DnsResponse alone.
TEST(DnsResponseTest, ErrorTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"Response":1})",
       "json: cannot read number into field DnsResponse.Response of type bool"},
      {R"({"Answer":{}})",
       "json: cannot read object into field DnsResponse.Answer of type []DnsAnswer"},
      {R"({"Answer":[true]})",
       "json: cannot read bool into field DnsResponse.Answer of type DnsAnswer"},
      {R"({"Answer":[{"AAAA":[]}]})",
       "json: cannot read array into field DnsAnswer.AAAA of type string"},
      {R"("text")", "json: cannot read string into field DnsResponse of type DnsResponse"},
      // A fault of the text itself comes first, wherever it stands.
      {R"({"Response":1,"Zero":tru})", "json: invalid JSON text"},
      {R"({"Response":true} x)", "json: invalid JSON text"},
  };
  for (const auto& [json, error] : cases) {
    auto response = readDnsResponse(json);
    ASSERT_FALSE(response.ok()) << json;
    EXPECT_EQ(response.error().message(), error);
  }
}

// Keys match in any case and after their escapes are decoded, and unknown ones are skipped with
// their whole value. That is why the 7 under Hdr does no harm, though a number as an answer's own
// A is an error. A null element in the list still counts as an answer with empty texts, and a
// repeated Answer replaces the earlier list.
TEST(DnsResponseTest, ReadingRules) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    bool response;
    bool zero;
    // Pairs of A and AAAA text in answer order.
    std::vector<std::pair<std::string, std::string>> answers;
  } cases[] = {
      {"absent reply", "null", true, false, false, {}},
      {"empty sections", R"({"Response":true,"Zero":false,"Answer":null})", true, true, false, {}},
      {"keys without regard to case",
       R"({"response":true,"ZERO":true,"aNsWeR":[{"a":"1.2.3.4","aaaa":"::1"},null],"Other":5})",
       true,
       true,
       true,
       {{"1.2.3.4", "::1"}, {"", ""}}},
      {"nested header ignored",
       R"({"Answer":[{"Hdr":{"A":7},"A":"192.0.2.1"}]})",
       true,
       false,
       false,
       {{"192.0.2.1", ""}}},
      {"null values leave fields",
       R"({"Response":null,"Answer":[{"A":null}]})",
       true,
       false,
       false,
       {{"", ""}}},
      {"number for a bool", R"({"Response":1})", false, false, false, {}},
      {"object for the answer list", R"({"Answer":{}})", false, false, false, {}},
      {"number for an address", R"({"Answer":[{"A":5}]})", false, false, false, {}},
      {"array at the top", "[]", false, false, false, {}},
      {"not JSON", "{", false, false, false, {}},
      {"escaped keys and values",
       R"({"\u0052esponse":true,"Answer":[{"A":"192.0.2.\u0031"}]})",
       true,
       true,
       false,
       {{"192.0.2.1", ""}}},
      {"last of repeated keys", R"({"Answer":[{"A":"x"}],"Answer":[]})", true, false, false, {}},
      {"faulty text after a wrong kind", R"({"Response":1,)", false, false, false, {}},
  };
  for (const Case& c : cases) {
    auto response = readDnsResponse(c.json);
    ASSERT_EQ(response.ok(), c.ok) << c.name;
    // A failed read has no reply to look into, so the other members of such a row are filler.
    if (!c.ok) continue;
    EXPECT_EQ(response->Response, c.response) << c.name;
    EXPECT_EQ(response->Zero, c.zero) << c.name;
    // The sizes must agree before the loop indexes both lists with the same i.
    ASSERT_EQ(response->Answer.size(), c.answers.size()) << c.name;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      EXPECT_EQ(response->Answer[i].A, c.answers[i].first) << c.name;
      EXPECT_EQ(response->Answer[i].AAAA, c.answers[i].second) << c.name;
    }
  }
}

}  // namespace
}  // namespace tamsevo
