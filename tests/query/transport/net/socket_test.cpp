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
    if ((*literal)->family() == AF_INET6) {
      EXPECT_EQ(reinterpret_cast<const sockaddr_in6&>((*literal)->storage).sin6_scope_id, c.scope);
    }
  }
}

TEST(ParseIpLiteralTest, AnUnknownZoneIsNoFailedHostNameLookup) {
  ResolverAddress address;
  address.host = "::1%nosuchif9";
  address.port = 53;
  auto endpoints = resolverEndpoints(address, 1);
  ASSERT_FALSE(endpoints.ok());
  EXPECT_EQ(endpoints.error().message(),
            "dialing \"[::1%nosuchif9]:53\": zone \"nosuchif9\" of ::1%nosuchif9: no such device");
}

TEST(StreamFrameTest, LengthPrefixOrError) {
  const std::vector<uint8_t> largest(65535, 0xAB);
  auto framed = streamFrame(largest);
  ASSERT_TRUE(framed.ok());
  EXPECT_EQ(framed->size(), 65537u);
  EXPECT_EQ((*framed)[0], 0xFF);
  EXPECT_EQ((*framed)[1], 0xFF);
  EXPECT_EQ((*framed)[2], 0xAB);

  const std::vector<uint8_t> tooLong(102417, 0);
  auto refused = streamFrame(tooLong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "message of 102417 octets is too long for a stream (at most 65535)");
}

}  // namespace
}  // namespace tamsevo
