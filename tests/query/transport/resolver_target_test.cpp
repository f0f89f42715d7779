// What an address gives the layers below: its endpoints, read without the system's resolver
// for IP literals, and the identity its server must prove.
#include "tamsevo/query/transport/resolver_target.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamsevo {
namespace {

TEST(ResolverEndpointsTest, AnUnknownZoneIsNoFailedHostNameLookup) {
  ResolverAddress address;
  address.host = "::1%nosuchif9";
  address.port = 53;
  auto endpoints = resolverEndpoints(address, 1);
  ASSERT_FALSE(endpoints.ok());
  EXPECT_EQ(endpoints.error().message(),
            "dialing \"[::1%nosuchif9]:53\": zone \"nosuchif9\" of ::1%nosuchif9: no such device");
}

// A stamp's certificate hashes become the identity's pins, in order; an address without a
// stamp has none, and -s is carried along.
TEST(PeerIdentityTest, TakesTheStampsHashesAsPins) {
  CertificatePin first{}, second{};
  first.fill(0x11);
  second.fill(0x22);
  ResolverAddress address;
  address.host = "dns.example";
  address.certificateHashes = {{first.begin(), first.end()}, {second.begin(), second.end()}};
  PeerIdentity identity = peerIdentity(address, false);
  EXPECT_EQ(identity.serverName, "dns.example");
  EXPECT_FALSE(identity.skipVerify);
  EXPECT_EQ(identity.pins, (std::vector<CertificatePin>{first, second}));

  address.certificateHashes.clear();
  identity = peerIdentity(address, true);
  EXPECT_TRUE(identity.pins.empty());
  EXPECT_TRUE(identity.skipVerify);
}

}  // namespace
}  // namespace tamsevo
