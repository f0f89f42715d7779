// DNS over TLS against a scripted resolver in the test process: connection reuse, a fresh try
// when the resolver closed an idle connection, replies with another ID, certificate checks.
#include "tamsevo/query/transport/dot_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tamsevo/query/message/query_builder.h"
#include "tests/query/transport/tls_test_server.h"

namespace tamsevo {
namespace {

using testing_dns::TlsTestResolver;
using ScriptedResolver = TlsTestResolver;

DotClient makeClient(uint16_t port, bool skipVerify) {
  auto address = parseResolverAddress("tls://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(address.ok());
  ResolverOptions options;
  options.timeout = 2;
  options.skipVerify = skipVerify;
  return DotClient(*address, options);
}

// Waits up to two seconds for the condition.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 200 && !condition(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(DotClientTest, LaterExchangesReuseThePooledConnection) {
  ScriptedResolver resolver(ScriptedResolver::Script::Echo);
  DotClient client = makeClient(resolver.port(), true);
  for (uint16_t id : {0x0101, 0x0202, 0x0303}) {
    dns::Message query = buildHttpsQuery("example.com");
    query.Id = id;
    auto reply = client.exchange(query);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->Id, id);
    EXPECT_TRUE(reply->Response);
  }
  EXPECT_EQ(resolver.connections(), 1);
  EXPECT_TRUE(client.close().ok());
  EXPECT_TRUE(eventually([&] { return resolver.ended() == 1; }));
}

TEST(DotClientTest, RecordsReadInOneGoAfterATicketAreNotWaitedFor) {
  ScriptedResolver resolver(ScriptedResolver::Script::TicketThenReplyInPieces);
  DotClient client = makeClient(resolver.port(), true);
  dns::Message query = buildHttpsQuery("example.com");
  // A client that waited on the socket for records it had already read would time out.
  auto reply = client.exchange(query);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Id, query.Id);
  EXPECT_TRUE(client.close().ok());
}

TEST(DotClientTest, ConnectionClosedWhileIdleIsReplacedOnce) {
  ScriptedResolver resolver(ScriptedResolver::Script::EchoThenClose);
  DotClient client = makeClient(resolver.port(), true);
  const dns::Message query = buildHttpsQuery("example.com");
  ASSERT_TRUE(client.exchange(query).ok());
  ASSERT_TRUE(eventually([&] { return resolver.ended() == 1; }));
  // The pooled connection is dead by now; the exchange goes on over a new one.
  auto reply = client.exchange(query);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Id, query.Id);
  EXPECT_EQ(resolver.connections(), 2);
  EXPECT_TRUE(client.close().ok());
}

TEST(DotClientTest, ReplyWithAnotherIdFailsAndDropsTheConnection) {
  ScriptedResolver resolver(ScriptedResolver::Script::WrongId);
  DotClient client = makeClient(resolver.port(), true);
  const std::string address = "tls://127.0.0.1:" + std::to_string(resolver.port());
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto reply = client.exchange(buildHttpsQuery("example.com"));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "exchanging with " + address + ": dns: id mismatch");
    EXPECT_FALSE(reply.error().isTimeout());
    EXPECT_EQ(resolver.connections(), attempt);  // the failed connection is never reused
  }
  EXPECT_TRUE(client.close().ok());
}

TEST(DotClientTest, UntrustedCertificateFailsTheHandshake) {
  ScriptedResolver resolver(ScriptedResolver::Script::Echo);
  DotClient client = makeClient(resolver.port(), false);
  auto reply = client.exchange(buildHttpsQuery("example.com"));
  ASSERT_FALSE(reply.ok());
  const std::string prefix = "handshaking with tls://127.0.0.1:" + std::to_string(resolver.port()) +
                             ": gnutls_handshake: Error in the certificate verification: The "
                             "certificate is NOT trusted.";
  EXPECT_TRUE(reply.error().message().starts_with(prefix)) << reply.error().message();
  EXPECT_TRUE(client.close().ok());
}

}  // namespace
}  // namespace tamsevo
