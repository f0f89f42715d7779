// Host names of resolver addresses: IDNA conversion of each non-ASCII label and the texts of
// names refused.
#include "tamsevo/query/address/host_name.h"

#include <gtest/gtest.h>

namespace tamsevo {
namespace {

TEST(HostNameTest, IdnaConvertsEachNonAsciiLabelAlone) {
  struct NameCase {
    const char* name;
    const char* host;
    const char* converted;  // nullptr: refused with error
    const char* error;
  };
  const NameCase cases[] = {
      {"ascii label with a leading hyphen", "-a.bücher", "-a.xn--bcher-kva", nullptr},
      {"ascii label with two hyphens", "ab--c.ü", "ab--c.xn--tda", nullptr},
      {"letter case folded", "BÜCHER.example", "xn--bcher-kva.example", nullptr},
      {"ascii label kept as typed", "Dns.bücher.Test", "Dns.xn--bcher-kva.Test", nullptr},
      {"zero-width space", "a\u200b.test", nullptr,
       "bad domain name \"a\\u200b.test\": string contains a disallowed character"},
      {"soft hyphen", "bü\u00adcher.test", nullptr,
       "bad domain name \"bü\\u00adcher.test\": string contains a disallowed character"},
      {"label that cannot be converted", "ok.ab--ü.test", nullptr,
       "bad domain name \"ok.ab--ü.test\": string contains forbidden two hyphens pattern"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validateHostName(c.host);
    if (c.converted == nullptr) {
      ASSERT_FALSE(checked.ok()) << *checked;
      EXPECT_EQ(checked.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(checked.ok()) << checked.error().message();
    EXPECT_EQ(*checked, c.converted);
  }
}

TEST(HostNameTest, HostNameCheckAlone) {
  auto ascii = validateHostName("Dns.Example");
  ASSERT_TRUE(ascii.ok());
  EXPECT_EQ(*ascii, "Dns.Example");
  auto idna = validateHostName("BÜCHER.example");
  ASSERT_TRUE(idna.ok()) << idna.error().message();
  EXPECT_EQ(*idna, "xn--bcher-kva.example");
  // The quoted name is the one given, control characters escaped.
  auto bad = validateHostName("a\tb.");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "bad domain name \"a\\tb.\": bad top-level domain name label \"\": top-level domain "
            "name label is empty");
}

}  // namespace
}  // namespace tamsevo
