#include "tamsevo/base/ip_text.h"

#include <gtest/gtest.h>

namespace tamsevo {
namespace {

// The texts read back as the C library's inet_ntop writes them, or nothing when inet_pton
// refuses them; the same on every system.
TEST(IpTextTest, ParsesAndFormatsAsTheCLibraryDoes) {
  struct Case {
    const char* text;
    const char* v4;  // nullptr: refused as IPv4
    const char* v6;  // nullptr: refused as IPv6
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", nullptr},
      {"0.0.0.0", "0.0.0.0", nullptr},
      {"255.255.255.255", "255.255.255.255", nullptr},
      {"256.0.0.1", nullptr, nullptr},
      {"01.2.3.4", nullptr, nullptr},  // a leading zero
      {"1.2.3", nullptr, nullptr},
      {"1.2.3.4.", nullptr, nullptr},
      {"1.2.3.4.5", nullptr, nullptr},
      {"1..2.3", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"1.2.3.4 ", nullptr, nullptr},
      {"::", nullptr, "::"},
      {"::1", nullptr, "::1"},
      {"1::", nullptr, "1::"},
      {"2001:DB8:0:0:0:0:0:1", nullptr, "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", nullptr, "2001:db8::1:0:0:1"},     // the first longest run
      {"2001:db8:0:1:1:1:1:1", nullptr, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::ffff:192.0.2.1", nullptr, "::ffff:192.0.2.1"},
      {"::192.0.2.1", nullptr, "::192.0.2.1"},
      {"::ffff:0:1", nullptr, "::ffff:0.0.0.1"},
      {"1:2:3:4:5:6:1.2.3.4", nullptr, "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:8:9", nullptr, nullptr},
      {"1:2:3:4:5:6:7::", nullptr, "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7:8::", nullptr, nullptr},  // "::" for no group
      {":1::2", nullptr, nullptr},
      {"1:::2", nullptr, nullptr},
      {"1::2::3", nullptr, nullptr},
      {"12345::", nullptr, nullptr},
      {"1:", nullptr, nullptr},
      {"::1.2.3", nullptr, nullptr},
      {"::1.2.3.4:5", nullptr, nullptr},
      {"fe80::1%eth0", nullptr, nullptr},  // a zone is not part of the address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v4 = parseIPv4(c.text);
    ASSERT_EQ(v4.has_value(), c.v4 != nullptr);
    if (v4) {
      EXPECT_EQ(formatIPv4(*v4), c.v4);
    }
    auto v6 = parseIPv6(c.text);
    ASSERT_EQ(v6.has_value(), c.v6 != nullptr);
    if (v6) {
      EXPECT_EQ(formatIPv6(*v6), c.v6);
    }
  }
}

}  // namespace
}  // namespace tamsevo
