// DNS over QUIC with many queries in flight on one connection, against a scripted resolver in
// the test process: queries open at once on one connection, more queries than the resolver's
// stream limit, a connection closed with queries in flight, a stream without a reply.
#include "tamsevo/query/transport/doq_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/query/transport/doq_test_server.h"
#include "tests/query/transport/mux_test_queries.h"

namespace tamsevo {
namespace {

using testing_dns::Asked;
using testing_dns::DoqTestResolver;
using testing_dns::drive;
using testing_dns::expectAnswered;

std::string addressOf(const DoqTestResolver& resolver) {
  return "quic://127.0.0.1:" + std::to_string(resolver.port());
}

std::unique_ptr<QueryMux> openPipeline(const DoqTestResolver& resolver, int64_t timeout = 10,
                                       bool skipVerify = true) {
  auto address = parseResolverAddress(addressOf(resolver));
  EXPECT_TRUE(address.ok());
  ResolverOptions options;
  options.timeout = timeout;
  options.skipVerify = skipVerify;
  return openDoqPipeline(*address, options, std::nullopt, 64);
}

std::string nameOf(size_t i) {
  return "q" + std::to_string(i) + ".example";
}

TEST(DoqPipelineTest, QueriesInFlightShareOneConnectionEachOnItsStream) {
  // No reply until eight queries are open at once: a client that waited for each reply before
  // the next query would wait for ever.
  DoqTestResolver resolver(DoqTestResolver::Script::HoldUntilCount, 8);
  auto mux = openPipeline(resolver);
  Asked asked;
  for (uint16_t i = 0; i < 8; ++i) asked.ask(*mux, nameOf(i), static_cast<uint16_t>(0x100 + i));
  drive(*mux);
  for (size_t i = 0; i < 8; ++i) expectAnswered(asked, i);
  EXPECT_EQ(resolver.connections(), 1);
  EXPECT_EQ(resolver.mostOpen(), 8);
  EXPECT_EQ(resolver.queries(), 8);
  EXPECT_EQ(resolver.nonZeroIds(), 0);
  mux->close();
}

TEST(DoqPipelineTest, QueriesBeyondTheStreamLimitWaitForStreamsAndAreAllAnswered) {
  DoqTestResolver resolver(DoqTestResolver::Script::Echo, 0, 3);
  auto mux = openPipeline(resolver);
  Asked asked;
  for (uint16_t i = 0; i < 40; ++i) asked.ask(*mux, nameOf(i), static_cast<uint16_t>(i + 1));
  drive(*mux);
  for (size_t i = 0; i < 40; ++i) expectAnswered(asked, i);
  EXPECT_EQ(resolver.connections(), 1);
  EXPECT_LE(resolver.mostOpen(), 3);
  EXPECT_EQ(resolver.queries(), 40);
  mux->close();
}

TEST(DoqPipelineTest, AConnectionClosedWithQueriesInFlightFailsEachAndTheNextGoesOnANewOne) {
  // The fourth query closes the connection; the three before it were answered and the fourth
  // and fifth are in flight on it.
  DoqTestResolver resolver(DoqTestResolver::Script::CloseAtCount, 3);
  auto mux = openPipeline(resolver);
  Asked asked;
  for (uint16_t i = 0; i < 3; ++i) asked.ask(*mux, nameOf(i), static_cast<uint16_t>(i + 1));
  drive(*mux);
  asked.ask(*mux, nameOf(3), 4);
  asked.ask(*mux, nameOf(4), 5);
  drive(*mux);
  for (size_t i = 0; i < 3; ++i) expectAnswered(asked, i);
  for (size_t i = 3; i < 5; ++i) {
    ASSERT_FALSE(asked.outcomes[i]->ok()) << i;
    EXPECT_EQ(asked.outcomes[i]->error().message(),
              "exchanging with " + addressOf(resolver) +
                  ": the server closed the connection: application error 0x1");
  }
  // Asked again, as a lookup's next attempt does: on a new connection.
  asked.ask(*mux, nameOf(5), 6);
  drive(*mux);
  expectAnswered(asked, 5);
  EXPECT_EQ(resolver.connections(), 2);
  mux->close();
}

TEST(DoqPipelineTest, AQueryWithoutAReplyTimesOutAloneAndTheConnectionCarriesOn) {
  DoqTestResolver resolver(DoqTestResolver::Script::SilentForSomeNames);
  auto mux = openPipeline(resolver, 1);
  Asked asked;
  asked.ask(*mux, "a.example", 1);
  asked.ask(*mux, "silent.example", 2);
  asked.ask(*mux, "b.example", 3);
  drive(*mux);
  expectAnswered(asked, 0);
  expectAnswered(asked, 2);
  ASSERT_FALSE(asked.outcomes[1]->ok());
  EXPECT_EQ(asked.outcomes[1]->error().message(),
            "exchanging with " + addressOf(resolver) + ": i/o timeout");
  EXPECT_TRUE(asked.outcomes[1]->error().isTimeout());
  asked.ask(*mux, "c.example", 4);
  drive(*mux);
  expectAnswered(asked, 3);
  EXPECT_EQ(resolver.connections(), 1);
  mux->close();
}

TEST(DoqPipelineTest, AnUntrustedCertificateFailsEveryQueryAtTheHandshake) {
  DoqTestResolver resolver(DoqTestResolver::Script::Echo);
  auto mux = openPipeline(resolver, 10, false);
  Asked asked;
  asked.ask(*mux, "a.example", 1);
  asked.ask(*mux, "b.example", 2);
  drive(*mux);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_FALSE(asked.outcomes[i]->ok());
    const std::string text = asked.outcomes[i]->error().message();
    EXPECT_TRUE(text.starts_with("handshaking with " + addressOf(resolver) +
                                 ": Error in the certificate verification: "))
        << text;
    EXPECT_EQ(asked.outcomes[i]->error().cause(), Cause::Certificate);
  }
  EXPECT_EQ(resolver.queries(), 0);
  mux->close();
}

}  // namespace
}  // namespace tamsevo
