#include "tamsevo/log/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamsevo {
namespace {

TEST(QuoteTest, Texts) {
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain ASCII with space", "www.example.org a", R"("www.example.org a")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"single quote stays", "it's", R"("it's")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"printable Latin and CJK", "h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac",
       "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac\""},
      {"emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"replacement character itself is printable", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"invalid byte", "a\xff", R"("a\xff")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"truncated sequence before ASCII", "\xe2\x82x", R"("\xe2\x82x")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"soft hyphen is a format character", "\xc2\xad", R"("\u00ad")"},
      {"zero-width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"noncharacter", "\xef\xbf\xbe", R"("\ufffe")"},
      {"unassigned", "\xcd\xb8", R"("\u0378")"},
      {"tag character beyond the BMP", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.text), c.quoted) << c.name;
  }
}

TEST(QuoteTest, Runes) {
  struct Case {
    char32_t rune;
    std::string quoted;
  };
  const Case cases[] = {
      {U'a', "'a'"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U'\\', R"('\\')"},
      {U'\n', R"('\n')"},
      {0, R"('\x00')"},
      {0x7F, R"('\x7f')"},
      {0xE9, "'\xc3\xa9'"},
      {0x2028, R"('\u2028')"},
      {0x1F600, "'\xf0\x9f\x98\x80'"},
      {0x10FFFF, R"('\U0010ffff')"},
      // Values that are no character stand as the replacement character.
      {0xD800, "'\xef\xbf\xbd'"},
      {0x110000, "'\xef\xbf\xbd'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteRune(c.rune), c.quoted) << "rune " << static_cast<uint32_t>(c.rune);
  }
}

TEST(QuoteTest, Lists) {
  EXPECT_EQ(quoteList({}), "[]");
  EXPECT_EQ(quoteList({"-q"}), R"(["-q"])");
  EXPECT_EQ(quoteList({"-d", "a b", "", "tab\t"}), R"(["-d" "a b" "" "tab\t"])");
}

TEST(IsPrintableTest, RangeEdges) {
  struct Case {
    char32_t rune;
    bool printable;
  };
  const Case cases[] = {
      {0x1F, false},   {0x20, true},    {0x7E, true},    {0x7F, false},    {0x9F, false},
      {0xA0, false},   {0xA1, true},    {0xAC, true},    {0xAD, false},    {0xAE, true},
      {0x3000, false}, {0x4E00, true},  {0xD7FF, false}, {0xD800, false},  {0xFFFD, true},
      {0xFFFF, false}, {0x10000, true}, {0x1F600, true}, {0xE0001, false}, {0x10FFFF, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPrintable(c.rune), c.printable) << std::hex << static_cast<uint32_t>(c.rune);
  }
}

}  // namespace
}  // namespace tamsevo
