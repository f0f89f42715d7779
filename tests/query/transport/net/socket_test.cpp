/*
 * Checks the socket layer against the running system: how IP literals with zones are read, and how
 * a wait on two UDP sockets and reads that return at once report what has arrived. The UDP test
 * sends one datagram to one of two loopback sockets, waits, drains it, then waits again until the
 * deadline.
 */
#include "tamsevo/query/transport/net/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace tamsevo {
namespace {

TEST(ParseIpLiteralTest, ReadsZonesWithoutTheSystemResolver) {
  // Zero is if_nametoindex's failure value, so the test stops here rather than compare scopes with
  // it.
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  struct Case {
    const char* name;
    std::string host;
    const char* text;  // nullptr: no IP literal
    uint32_t scope;
  };
  // The zone number row expects the name lo back for 1, so it holds where the loopback interface
  // has index 1.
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
    // An empty optional means the host is no IP literal; a literal that could not be read would be
    // present and not ok.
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

// A UDP socket bound to an unused port of 127.0.0.1, closed at the end of the test.
struct BoundUdp {
  BoundUdp() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one; getsockname has to follow the bind
    // to learn which.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    socklen_t length = sizeof in;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length), 0);
    port = ntohs(in.sin_port);
  }
  ~BoundUdp() { ::close(fd); }
  int fd;
  uint16_t port = 0;
};

TEST(WaitAnyReadableTest, NamesTheSocketsWithDataAndNothingAtTheDeadline) {
  BoundUdp quiet, spoken;
  const uint8_t loopback[] = {127, 0, 0, 1};
  auto client = dial(SocketKind::Udp, {SocketAddress::fromIp(loopback, spoken.port)}, {});
  ASSERT_TRUE(client.ok()) << client.error().message();
  const uint8_t datagram[] = {1, 2, 3};
  ASSERT_TRUE(writeSocket(client->get(), SocketKind::Udp, datagram,
                          std::chrono::steady_clock::now() + std::chrono::seconds(5))
                  .ok());

  const SocketHandle both[] = {quiet.fd, spoken.fd};
  // The wait writes 0 or 1, so starting from 7 shows that it set both entries, the quiet socket's
  // too.
  uint8_t readable[] = {7, 7};
  auto ready =
      waitAnyReadable(both, readable, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(ready.ok()) << ready.error().message();
  EXPECT_EQ(*ready, 1u);
  EXPECT_EQ(readable[0], 0);
  EXPECT_EQ(readable[1], 1);

  uint8_t buf[16];
  auto nothing = receiveNow(quiet.fd, SocketKind::Udp, buf);
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());
  // This read also drains the datagram; left queued, it would end the next wait early.
  auto got = receiveNow(spoken.fd, SocketKind::Udp, buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value_or(0), sizeof datagram);

  // Nothing more comes: the wait ends at its deadline with no socket named.
  auto none = waitAnyReadable(both, readable,
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  // The first wait left 1 here, so 0 shows that a wait that times out clears the old marks.
  EXPECT_EQ(readable[1], 0);
}

}  // namespace
}  // namespace tamsevo
