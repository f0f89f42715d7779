#include "tamsevo/query/transport/net/socket.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace tamsevo {
namespace {

TEST(ParseIpLiteralTest, ReadsZonesWithoutTheSystemResolver) {
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  struct Case {
    const char* name;
    std::string host;
    const char* text;  // nullptr: no IP literal
    uint32_t scope;
  };
  const Case cases[] = {
      {"ipv4", "192.0.2.1", "192.0.2.1:53", 0},
      {"ipv6", "2001:db8::1", "[2001:db8::1]:53", 0},
      // getaddrinfo maps a zone name on link-local addresses only.
      {"zone name, not link-local", "::1%lo", "[::1%lo]:53", lo},
      {"zone name, link-local", "fe80::1%lo", "[fe80::1%lo]:53", lo},
      {"zone number", "::1%1", "[::1%lo]:53", 1},
      {"host name", "dns.example", nullptr, 0},
      {"ipv4 with a zone", "192.0.2.1%lo", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto literal = parseIpLiteral(c.host, 53);
    if (c.text == nullptr) {
      EXPECT_FALSE(literal.has_value());
      continue;
    }
    ASSERT_TRUE(literal.has_value());
    ASSERT_TRUE(literal->ok()) << literal->error().message();
    EXPECT_EQ((*literal)->text(), c.text);
    EXPECT_EQ((*literal)->scopeId(), c.scope);
  }
}

}  // namespace
}  // namespace tamsevo
