// The rules of a plain DNS exchange, pinned against a scripted resolver in the test process, for
// the blocking exchange and for the exchange driven from a loop alike.
#include "tamsevo/query/transport/plain_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tamsevo/query/message/address_text.h"
#include "tamsevo/query/message/query_builder.h"
#include "tamsevo/query/transport/plain_client.h"
#include "tests/log/log_capture.h"
#include "tests/query/transport/fake_resolver.h"

namespace tamsevo {
namespace {

using testing_dns::FakeResolver;

// How a test drives an exchange: blocking, or from a loop that waits on its socket.
using Drive = std::function<Result<dns::Message>(ResolverClient&, const dns::Message&)>;

Result<dns::Message> blocking(ResolverClient& client, const dns::Message& query) {
  return client.exchange(query);
}

// Drives one exchange the way the programs' loops drive many: the waiter tells it what happened,
// and finish() takes the outcome (and runs a fall-back over TCP) once it waits no more.
Result<dns::Message> fromLoop(DrivenExchange& exchange, const dns::Message& query) {
  exchange.begin(query);
  ExchangeWaiter waiter;
  DrivenExchange* const exchanges[] = {&exchange};
  for (int round = 0; round < 1000 && exchange.waitingFor(); ++round) {
    EXPECT_TRUE(waiter.wait(exchanges, SteadyTime::max(), [](size_t) {}).ok());
  }
  EXPECT_FALSE(exchange.waitingFor());
  return exchange.finish();
}

Result<dns::Message> loopDriven(ResolverClient& client, const dns::Message& query) {
  auto exchange = client.drivenExchange(false);
  EXPECT_TRUE(exchange);
  if (!exchange) return Error("not drivable");
  return fromLoop(*exchange, query);
}

// From a loop, on the socket that the client's kept exchanges share.
Result<dns::Message> sharedDriven(ResolverClient& client, const dns::Message& query) {
  auto exchange = client.drivenExchange(true);
  EXPECT_TRUE(exchange);
  if (!exchange) return Error("not drivable");
  return fromLoop(*exchange, query);
}

// Drives exchanges of one client's shared socket together, one query each, and gives their
// outcomes in the same order.
std::vector<Result<dns::Message>> sharedTogether(ResolverClient& client,
                                                 const std::vector<dns::Message>& queries) {
  std::vector<std::unique_ptr<DrivenExchange>> owned;
  std::vector<DrivenExchange*> exchanges;
  for (const dns::Message& query : queries) {
    owned.push_back(client.drivenExchange(true));
    exchanges.push_back(owned.back().get());
    exchanges.back()->begin(query);
  }
  ExchangeWaiter waiter;
  auto waiting = [&] {
    return std::any_of(exchanges.begin(), exchanges.end(),
                       [](DrivenExchange* exchange) { return exchange->waitingFor(); });
  };
  for (int round = 0; round < 1000 && waiting(); ++round) {
    EXPECT_TRUE(waiter.wait(exchanges, SteadyTime::max(), [](size_t) {}).ok());
  }
  std::vector<Result<dns::Message>> outcomes;
  for (DrivenExchange* exchange : exchanges) outcomes.push_back(exchange->finish());
  return outcomes;
}

std::vector<dns::Message> queriesOfSubnets(size_t count) {
  std::vector<dns::Message> queries;
  for (size_t i = 0; i < count; ++i) {
    queries.push_back(buildClientSubnetQuery(
        "www.example.test", 1, std::vector<uint8_t>{10, static_cast<uint8_t>(i), 0, 0}, 16));
  }
  return queries;
}

std::unique_ptr<ResolverClient> plainClient(const std::string& address) {
  auto parsed = parseResolverAddress(address);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  ResolverOptions options;
  options.timeout = 1;
  return std::make_unique<PlainClient>(*parsed, options);
}

// The first A record's address, or what the outcome was instead.
std::string answerOf(const Result<dns::Message>& reply) {
  if (!reply.ok()) return "error: " + reply.error().message();
  for (const dns::Record& record : reply->Answer) {
    if (const auto* octets = std::get_if<std::vector<uint8_t>>(&record.Fields.front())) {
      return addressText(*octets);
    }
  }
  return "no address";
}

class PlainExchangeTest : public ::testing::Test {
 protected:
  testing_log::LogCapture capture_;
};

TEST_F(PlainExchangeTest, AcceptsTheRepliesTheRulesAllow) {
  using Udp = FakeResolver::Udp;
  using Tcp = FakeResolver::Tcp;
  struct Case {
    const char* name;
    Udp udp;
    Tcp tcp;
    const char* outcome;  // the address, or the start of the error after "error: "
    int udpQueries;
    int tcpQueries;
    const char* notice;  // the proto of the one time-out line, or nullptr for none
  };
  const std::string via = "exchanging with 127.0.0.1:PORT over ";
  const Case cases[] = {
      {"a reply", Udp::Answer, Tcp::None, "192.0.2.1", 1, 0, nullptr},
      {"another ID first is skipped", Udp::OtherIdFirst, Tcp::None, "192.0.2.1", 1, 0, nullptr},
      {"garbage with another ID is skipped", Udp::GarbageOtherId, Tcp::None, "192.0.2.1", 1, 0,
       nullptr},
      {"garbage with the query's ID fails", Udp::Garbage, Tcp::None, "error: udp: dns: ", 1, 0,
       nullptr},
      {"another question goes over TCP", Udp::OtherQuestion, Tcp::Answer, "192.0.2.1", 1, 1,
       nullptr},
      {"truncated goes over TCP", Udp::Truncated, Tcp::Answer, "192.0.2.1", 1, 1, nullptr},
      {"silence: a second socket, then a time-out", Udp::Silent, Tcp::None,
       "error: udp: read udp 127.0.0.1:", 2, 0, "udp"},
      {"a reply after the time-out comes on the second socket", Udp::AnswerSecondQuery, Tcp::None,
       "192.0.2.1", 2, 0, nullptr},
      {"TCP closed mid-reply: a second connection", Udp::Truncated, Tcp::HalfThenOnce, "192.0.2.1",
       1, 2, nullptr},
      {"TCP closed mid-reply twice", Udp::Truncated, Tcp::HalfAlways, "error: tcp: read tcp ", 1, 2,
       nullptr},
      {"TCP reply with another ID fails", Udp::Truncated, Tcp::OtherId,
       "error: tcp: dns: id mismatch", 1, 1, nullptr},
      {"TCP silence: a second connection, then a time-out", Udp::Truncated, Tcp::Silent,
       "error: tcp: read tcp ", 1, 2, "tcp"},
      {"TCP refused", Udp::Truncated, Tcp::None, "error: dialing 127.0.0.1:PORT over tcp: ", 1, 0,
       nullptr},
  };
  const std::pair<const char*, Drive> drives[] = {{"blocking", blocking},
                                                  {"from a loop", loopDriven},
                                                  {"on a shared socket", sharedDriven}};
  for (const auto& [driveName, drive] : drives) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(driveName) + ": " + c.name);
      capture_.writes().clear();
      FakeResolver resolver(c.udp, c.tcp);
      const std::string port = std::to_string(resolver.port());
      auto client = plainClient("127.0.0.1:" + port);
      const dns::Message query =
          buildClientSubnetQuery("www.example.test", 1, std::vector<uint8_t>{10, 0, 0, 0}, 16);
      const std::string outcome = answerOf(drive(*client, query));
      std::string expected = c.outcome;
      if (expected.starts_with("error: udp: ") || expected.starts_with("error: tcp: ")) {
        expected = "error: " + via + expected.substr(7, 3) + ": " + expected.substr(12);
      }
      if (auto at = expected.find("PORT"); at != std::string::npos) expected.replace(at, 4, port);
      if (auto at = expected.find("PORT"); at != std::string::npos) expected.replace(at, 4, port);
      EXPECT_TRUE(outcome.starts_with(expected)) << outcome << "\nexpected " << expected;
      EXPECT_EQ(resolver.udpQueries(), c.udpQueries);
      EXPECT_EQ(resolver.tcpQueries(), c.tcpQueries);
      const std::vector<std::string>& lines = capture_.writes();
      ASSERT_EQ(lines.size(), c.notice ? 1u : 0u);
      if (c.notice) {
        EXPECT_TRUE(lines[0].starts_with("ERROR response received addr=127.0.0.1:" + port +
                                         " proto=" + c.notice + " status=\""))
            << lines[0];
      }
    }
  }
}

TEST_F(PlainExchangeTest, AKeptSocketSkipsTheLateRepliesOfEarlierExchanges) {
  // Every query is answered twice: the second copy of one exchange's reply reaches the kept
  // socket while the next exchange waits, and carries the earlier ID.
  FakeResolver resolver(FakeResolver::Udp::AnswerTwice, FakeResolver::Tcp::None);
  auto client = plainClient("127.0.0.1:" + std::to_string(resolver.port()));
  auto exchange = client->drivenExchange(true);
  ASSERT_TRUE(exchange);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const dns::Message query =
        buildClientSubnetQuery("www.example.test", 1, std::vector<uint8_t>{10, 0, 0, 0}, 16);
    auto reply = fromLoop(*exchange, query);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->Id, query.Id);
  }
  EXPECT_EQ(resolver.udpQueries(), 3);
}

TEST_F(PlainExchangeTest, ExchangesOfASharedSocketTakeTheirOwnReplies) {
  using Udp = FakeResolver::Udp;
  struct Case {
    const char* name;
    Udp udp;
    size_t exchanges;
    bool sameId;   // every query carries the first one's ID
    size_t ports;  // the client ports the resolver saw over both rounds
  };
  const Case cases[] = {
      {"answered in order", Udp::Answer, 8, false, 1},
      {"answered newest first", Udp::HeldInReverse, 2 * FakeResolver::kHeld, false, 1},
      // A second exchange that waits for an ID already awaited there cannot share the socket:
      // each round it asks on a socket of its own.
      {"one ID twice", Udp::Answer, 2, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResolver resolver(c.udp, FakeResolver::Tcp::None);
    auto client = plainClient("127.0.0.1:" + std::to_string(resolver.port()));
    std::vector<dns::Message> queries = queriesOfSubnets(c.exchanges);
    for (dns::Message& query : queries) {
      if (c.sameId) query.Id = queries.front().Id;
    }
    // Twice: the second round reuses the socket of the first.
    for (int round = 0; round < 2; ++round) {
      auto outcomes = sharedTogether(*client, queries);
      for (size_t i = 0; i < outcomes.size(); ++i) {
        ASSERT_TRUE(outcomes[i].ok()) << i << ": " << outcomes[i].error().message();
        EXPECT_EQ(outcomes[i]->Id, queries[i].Id) << i;
        EXPECT_EQ(answerOf(outcomes[i]), "192.0.2.1");
      }
    }
    EXPECT_EQ(resolver.udpQueries(), static_cast<int>(2 * c.exchanges));
    EXPECT_EQ(resolver.udpClientPorts(), c.ports);
  }
}

TEST_F(PlainExchangeTest, ASharedSocketThatFailsSendsEachQueryOnceMoreOnItsOwn) {
  // Nothing listens on the port: the system refuses the first datagram on the shared socket, and
  // every exchange there tries again on a socket of its own, refused too.
  uint16_t closedPort = 0;
  {
    FakeResolver gone(FakeResolver::Udp::Silent, FakeResolver::Tcp::None);
    closedPort = gone.port();
  }
  auto client = plainClient("127.0.0.1:" + std::to_string(closedPort));
  auto outcomes = sharedTogether(*client, queriesOfSubnets(4));
  for (const auto& outcome : outcomes) {
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().message().find("connection refused"), std::string::npos)
        << outcome.error().message();
    EXPECT_EQ(outcome.error().cause(), Cause::Refused);
  }
}

TEST_F(PlainExchangeTest, OverTcpAloneNoLoopDrivesTheExchange) {
  EXPECT_TRUE(plainClient("127.0.0.1:53")->drivenExchange(false));
  EXPECT_FALSE(plainClient("tcp://127.0.0.1:53")->drivenExchange(false));
}

}  // namespace
}  // namespace tamsevo
