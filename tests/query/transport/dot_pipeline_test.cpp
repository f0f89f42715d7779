// DNS over TLS with many queries in flight on a connection, against a scripted resolver in the
// test process: replies out of order, IDs shared by queries in flight, a connection closed with
// queries in flight, replies to no query skipped, an idle connection the resolver closed, queries
// spread over the connections asked for, certificate checks.
#include "tamsevo/query/transport/dot_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/query/transport/mux_test_queries.h"
#include "tests/query/transport/tls_test_server.h"

namespace tamsevo {
namespace {

using std::chrono::steady_clock;
using testing_dns::Asked;
using testing_dns::drive;
using testing_dns::expectAnswered;
using testing_dns::TlsTestResolver;

std::unique_ptr<QueryMux> openPipeline(uint16_t port, bool skipVerify,
                                       std::optional<int64_t> connections = std::nullopt) {
  auto address = parseResolverAddress("tls://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(address.ok());
  ResolverOptions options;
  options.timeout = 2;
  options.skipVerify = skipVerify;
  return openDotPipeline(*address, options, connections, 16);
}

std::string addressOf(const TlsTestResolver& resolver) {
  return "tls://127.0.0.1:" + std::to_string(resolver.port());
}

// Waits up to two seconds for the condition.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 200 && !condition(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(DotPipelineTest, RepliesInAnyOrderReachTheirQueriesOnOneConnection) {
  // The resolver holds every reply until it has read the fourth query, then answers the last
  // first: a client that waited for each reply before the next query would wait for ever.
  TlsTestResolver resolver(TlsTestResolver::Script::HoldUntilCount, 4);
  auto mux = openPipeline(resolver.port(), true);
  Asked asked;
  const char* names[] = {"a.example", "b.example", "c.example", "d.example"};
  for (uint16_t i = 0; i < 4; ++i) asked.ask(*mux, names[i], static_cast<uint16_t>(0x100 + i));
  drive(*mux);
  for (size_t i = 0; i < 4; ++i) expectAnswered(asked, i);
  EXPECT_EQ(resolver.connections(), 1);
  EXPECT_EQ(resolver.idsRead(), (std::vector<uint16_t>{0x100, 0x101, 0x102, 0x103}));
  mux->close();
}

TEST(DotPipelineTest, QueriesInFlightWithOneIdGoWithDistinctIds) {
  TlsTestResolver resolver(TlsTestResolver::Script::Echo);
  auto mux = openPipeline(resolver.port(), true);
  Asked asked;
  for (const char* name : {"a.example", "b.example", "c.example"}) asked.ask(*mux, name, 0x4242);
  drive(*mux);
  for (size_t i = 0; i < 3; ++i) expectAnswered(asked, i);
  const std::vector<uint16_t> read = resolver.idsRead();
  EXPECT_EQ(std::set<uint16_t>(read.begin(), read.end()).size(), 3u);
  EXPECT_EQ(read.front(), 0x4242);  // the first goes with its own
  mux->close();
}

TEST(DotPipelineTest, AConnectionClosedWithQueriesInFlightFailsThemAndTheNextGoesOnANewOne) {
  // Two replies on each connection; the third query finds it closed.
  TlsTestResolver resolver(TlsTestResolver::Script::CloseAfterCount, 2);
  auto mux = openPipeline(resolver.port(), true);
  Asked asked;
  for (uint16_t i = 0; i < 4; ++i) asked.ask(*mux, "example.com", static_cast<uint16_t>(0x10 + i));
  drive(*mux);
  expectAnswered(asked, 0);
  expectAnswered(asked, 1);
  for (size_t i = 2; i < 4; ++i) {
    ASSERT_FALSE(asked.outcomes[i]->ok()) << i;
    const std::string text = asked.outcomes[i]->error().message();
    EXPECT_TRUE(
        text.starts_with("exchanging with " + addressOf(resolver) + ": gnutls_record_recv: "))
        << text;
  }
  // Asked again, as a lookup's next attempt does: on a new connection.
  asked.ask(*mux, "example.com", 0x20);
  drive(*mux);
  expectAnswered(asked, 4);
  EXPECT_EQ(resolver.connections(), 2);
  mux->close();
}

TEST(DotPipelineTest, RepliesNoQueryInFlightAsksForAreSkipped) {
  // Before each reply, one with another ID and one with the query's ID and another question.
  TlsTestResolver resolver(TlsTestResolver::Script::StrayThenEcho);
  auto mux = openPipeline(resolver.port(), true);
  Asked asked;
  for (uint16_t i = 0; i < 3; ++i) asked.ask(*mux, "example.com", static_cast<uint16_t>(0x10 + i));
  drive(*mux);
  for (size_t i = 0; i < 3; ++i) expectAnswered(asked, i);
  EXPECT_EQ(resolver.connections(), 1);
  mux->close();
}

TEST(DotPipelineTest, QueriesWhoseRepliesAllCarryOtherIdsTimeOutOnTheirConnection) {
  TlsTestResolver resolver(TlsTestResolver::Script::WrongId);
  auto mux = openPipeline(resolver.port(), true);
  Asked asked;
  asked.ask(*mux, "a.example", 0x0101);
  asked.ask(*mux, "b.example", 0x0202);
  drive(*mux);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_FALSE(asked.outcomes[i]->ok());
    EXPECT_EQ(asked.outcomes[i]->error().message(),
              "exchanging with " + addressOf(resolver) + ": gnutls_record_recv: i/o timeout");
  }
  EXPECT_EQ(resolver.connections(), 1);
  // A connection with a query given up on takes no new one: a late reply could be taken for it.
  asked.ask(*mux, "c.example", 0x0303);
  MuxWaiter waiter;
  QueryMux* const clients[] = {mux.get()};
  for (int i = 0; i < 200 && resolver.queries() < 3; ++i) {
    (void)waiter.wait(clients, steady_clock::now() + std::chrono::milliseconds(100));
  }
  EXPECT_EQ(resolver.queries(), 3);
  EXPECT_EQ(resolver.connections(), 2);
  mux->close();
}

TEST(DotPipelineTest, AConnectionTheResolverClosedWhileIdleIsReplacedWithoutAFailure) {
  TlsTestResolver resolver(TlsTestResolver::Script::EchoThenClose);
  auto mux = openPipeline(resolver.port(), true);
  Asked asked;
  asked.ask(*mux, "example.com", 0x0101);
  drive(*mux);
  expectAnswered(asked, 0);
  ASSERT_TRUE(eventually([&] { return resolver.ended() == 1; }));
  // The query goes on the closed connection before the client has read its end: it goes once
  // more, on a new connection, and is answered.
  asked.ask(*mux, "example.com", 0x0202);
  drive(*mux);
  expectAnswered(asked, 1);
  EXPECT_EQ(resolver.connections(), 2);
  mux->close();
}

TEST(DotPipelineTest, QueriesSpreadOverTheConnectionsAskedFor) {
  struct Case {
    const char* name;
    std::optional<int64_t> connections;
    int expected;
  } cases[] = {
      {"one by default", std::nullopt, 1},
      {"three asked for", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestResolver resolver(TlsTestResolver::Script::Echo);
    auto mux = openPipeline(resolver.port(), true, c.connections);
    Asked asked;
    for (uint16_t i = 0; i < 6; ++i) asked.ask(*mux, "example.com", static_cast<uint16_t>(i + 1));
    drive(*mux);
    for (size_t i = 0; i < 6; ++i) expectAnswered(asked, i);
    EXPECT_EQ(resolver.connections(), c.expected);
    mux->close();
  }
}

TEST(DotPipelineTest, RecordsReadInOneGoAfterATicketAreNotWaitedFor) {
  TlsTestResolver resolver(TlsTestResolver::Script::TicketThenReplyInPieces);
  auto mux = openPipeline(resolver.port(), true);
  Asked asked;
  asked.ask(*mux, "example.com", 0x0707);
  drive(*mux);
  expectAnswered(asked, 0);
  mux->close();
}

TEST(DotPipelineTest, AnUntrustedCertificateFailsEveryQueryAtTheHandshake) {
  TlsTestResolver resolver(TlsTestResolver::Script::Echo);
  auto mux = openPipeline(resolver.port(), false);
  Asked asked;
  asked.ask(*mux, "a.example", 1);
  asked.ask(*mux, "b.example", 2);
  drive(*mux);
  const std::string prefix = "handshaking with " + addressOf(resolver) +
                             ": gnutls_handshake: Error in the certificate verification: The "
                             "certificate is NOT trusted.";
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_FALSE(asked.outcomes[i]->ok());
    EXPECT_TRUE(asked.outcomes[i]->error().message().starts_with(prefix))
        << asked.outcomes[i]->error().message();
    EXPECT_EQ(asked.outcomes[i]->error().cause(), Cause::Certificate);
  }
  EXPECT_EQ(resolver.queries(), 0);
  mux->close();
}

}  // namespace
}  // namespace tamsevo
