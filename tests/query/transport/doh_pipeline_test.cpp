// DNS over HTTPS with many queries in flight on one HTTP/2 connection, against a scripted
// resolver in the test process: streams at once answered in any order, a connection closed with
// streams open, a stream without a response in time failing alone.
#include "tamsevo/query/transport/doh_pipeline.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/query/transport/mux_test_queries.h"
#include "tests/query/transport/tls_test_server.h"

namespace tamsevo {
namespace {

using testing_dns::Asked;
using testing_dns::DohTestResolver;
using testing_dns::drive;
using testing_dns::expectAnswered;

std::string addressOf(const DohTestResolver& resolver) {
  return "https://127.0.0.1:" + std::to_string(resolver.port()) + "/dns-query";
}

std::unique_ptr<QueryMux> openPipeline(const DohTestResolver& resolver, int64_t timeout = 5) {
  auto address = parseResolverAddress(addressOf(resolver));
  EXPECT_TRUE(address.ok());
  ResolverOptions options;
  options.timeout = timeout;
  options.skipVerify = true;
  return openDohPipeline(*address, options, std::nullopt, 16);
}

TEST(DohPipelineTest, QueriesGoAsStreamsAtOnceOnOneConnectionAnsweredInAnyOrder) {
  // The resolver answers nothing until it has read the sixth GET, then the last first: one
  // query at a time would wait for ever.
  DohTestResolver resolver(DohTestResolver::Script::HoldUntilCount, 6);
  auto mux = openPipeline(resolver);
  Asked asked;
  const char* names[] = {"a.example", "b.example", "c.example",
                         "d.example", "e.example", "f.example"};
  for (uint16_t i = 0; i < 6; ++i) asked.ask(*mux, names[i], static_cast<uint16_t>(0x200 + i));
  drive(*mux);
  for (size_t i = 0; i < 6; ++i) expectAnswered(asked, i);
  EXPECT_EQ(resolver.connections(), 1);
  EXPECT_EQ(resolver.mostOpen(), 6);
  mux->close();
}

TEST(DohPipelineTest, AConnectionClosedWithStreamsOpenFailsThemAndTheNextGoesOnANewOne) {
  // Two responses on each connection; at the third GET the connection closes.
  DohTestResolver resolver(DohTestResolver::Script::CloseAfterCount, 2);
  auto mux = openPipeline(resolver);
  Asked asked;
  for (uint16_t i = 0; i < 5; ++i) asked.ask(*mux, "example.com", static_cast<uint16_t>(0x10 + i));
  drive(*mux);
  size_t answered = 0;
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(asked.outcomes[i].has_value());
    const Result<dns::Message>& outcome = *asked.outcomes[i];
    if (outcome.ok()) {
      expectAnswered(asked, i);
      ++answered;
      continue;
    }
    // The server ended TCP without ending TLS first, as the blocking client words it too.
    EXPECT_EQ(outcome.error().message(),
              "requesting " + addressOf(resolver) +
                  ": gnutls_record_recv: The TLS connection was non-properly terminated.");
  }
  EXPECT_EQ(answered, 2u);
  // The next query goes on a new connection.
  asked.ask(*mux, "example.net", 0x99);
  drive(*mux);
  expectAnswered(asked, 5);
  EXPECT_EQ(resolver.connections(), 2);
  mux->close();
}

TEST(DohPipelineTest, AStreamWithoutAResponseInTimeFailsAloneAndTheConnectionGoesOn) {
  // The first query is the connection's first GET: it waits for the connection alone, and the
  // others follow it on that connection once the server chose HTTP/2.
  DohTestResolver resolver(DohTestResolver::Script::SilentOnFirst);
  auto mux = openPipeline(resolver, 3);
  Asked asked;
  asked.ask(*mux, "silent.example", 0x1);
  for (uint16_t i = 0; i < 3; ++i) asked.ask(*mux, "example.org", static_cast<uint16_t>(0x20 + i));
  drive(*mux);
  ASSERT_TRUE(asked.outcomes[0].has_value());
  ASSERT_FALSE(asked.outcomes[0]->ok());
  EXPECT_EQ(asked.outcomes[0]->error().message(),
            "requesting " + addressOf(resolver) + ": gnutls_record_recv: i/o timeout");
  EXPECT_TRUE(asked.outcomes[0]->error().isTimeout());
  for (size_t i = 1; i < 4; ++i) expectAnswered(asked, i);
  EXPECT_EQ(resolver.connections(), 1);
  mux->close();
}

}  // namespace
}  // namespace tamsevo
