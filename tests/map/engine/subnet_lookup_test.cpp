#include "tamsevo/map/engine/subnet_lookup.h"

#include <gtest/gtest.h>

#include <deque>

#include "tamsevo/query/message/dns_message.h"

namespace tamsevo {
namespace {

dns::Record addressRecord(uint16_t type, std::vector<uint8_t> octets, uint32_t ttl) {
  dns::Record record;
  record.Hdr = {"a.test.", type, 1, ttl, static_cast<uint16_t>(octets.size())};
  record.Fields.emplace_back(std::move(octets));
  return record;
}

// A reply with the query's question, the rcode, the records and, when scope is given, an OPT
// record whose client-subnet option has that scope.
dns::Message reply(const dns::Message& query, uint16_t rcode, std::vector<dns::Record> answers,
                   std::optional<uint8_t> scope) {
  dns::Message message = query;
  message.Response = true;
  message.Rcode = rcode;
  message.Answer = std::move(answers);
  message.Extra.clear();
  if (scope) {
    dns::ClientSubnetOption subnet;
    subnet.Family = 1;
    subnet.SourceNetmask = 16;
    subnet.SourceScope = *scope;
    subnet.Address = {10, 0, 0, 0};
    dns::Record opt;
    opt.Hdr = {".", dns::kTypeOpt, 1232, 0, 0};
    opt.Fields.emplace_back(std::vector<dns::EdnsOption>{subnet});
    message.Extra.push_back(std::move(opt));
  }
  return message;
}

TEST(ReadReplyTest, AnswersOfTheAskedTypeSortedWithTheSmallestTtl) {
  const dns::Message query;
  dns::Record cname;
  cname.Hdr = {"a.test.", 5, 1, 10, 0};
  cname.Fields.emplace_back(std::string("b.test."));
  const dns::Message message =
      reply(query, 0,
            {cname, addressRecord(1, {192, 0, 2, 9}, 300), addressRecord(1, {192, 0, 2, 10}, 60),
             addressRecord(28, std::vector<uint8_t>(16, 0), 5)},
            8);
  MapRecord record;
  readReply(message, 1, record);
  EXPECT_EQ(record.scope, 8);
  EXPECT_EQ(record.rcode, "NOERROR");
  EXPECT_EQ(record.answers, (std::vector<std::string>{"192.0.2.10", "192.0.2.9"}));
  EXPECT_EQ(record.ttl, 60u);  // the CNAME's and the AAAA's TTLs do not count

  MapRecord aaaa;
  std::vector<uint8_t> mapped(16, 0);
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 198;
  mapped[15] = 7;
  readReply(reply(query, 3, {addressRecord(28, mapped, 30)}, std::nullopt), 28, aaaa);
  EXPECT_EQ(aaaa.scope, std::nullopt);
  EXPECT_EQ(aaaa.rcode, "NXDOMAIN");
  EXPECT_EQ(aaaa.answers, std::vector<std::string>{"198.0.0.7"});
  EXPECT_EQ(aaaa.ttl, 30u);
}

// Fails the first `failures` exchanges, then answers each query with one A record.
class ScriptedClient final : public ResolverClient {
 public:
  explicit ScriptedClient(int failures) : failures_(failures) {}
  Result<dns::Message> exchange(const dns::Message& query) override {
    queries.push_back(query);
    if (failures_-- > 0) return Error("attempt " + std::to_string(queries.size()) + " failed");
    return reply(query, 0, {addressRecord(1, {192, 0, 2, 1}, 60)}, 16);
  }
  Status close() override { return {}; }
  std::vector<dns::Message> queries;

 private:
  int failures_;
};

TEST(LookUpSubnetTest, RetriesUntilAReplyAndRecordsTheLastFailure) {
  const Subnet subnet = gridOfText("10.0.0.0/8/16")->at(0);
  struct Case {
    int failures;
    int64_t retries;
    int attempts;
    bool replied;
    std::optional<std::string> error;
  } cases[] = {
      {0, 2, 1, true, std::nullopt},
      {2, 2, 3, true, std::nullopt},  // the third and last attempt answers; no error is left
      {3, 2, 3, false, "attempt 3 failed"},
      {1, 0, 1, false, "attempt 1 failed"},
  };
  for (const Case& c : cases) {
    ScriptedClient client(c.failures);
    const MapRecord record = lookUpSubnet(client, {"a.test", 1, c.retries}, subnet);
    SCOPED_TRACE(std::to_string(c.failures) + " failures, " + std::to_string(c.retries) +
                 " retries");
    EXPECT_EQ(record.subnet, "10.0.0.0/16");
    EXPECT_EQ(record.attempts, c.attempts);
    EXPECT_EQ(record.error, c.error);
    EXPECT_EQ(record.rcode.has_value(), c.replied);
    EXPECT_EQ(record.ms.has_value(), c.replied);
    if (c.replied) {
      EXPECT_EQ(record.answers, std::vector<std::string>{"192.0.2.1"});
    }
    ASSERT_EQ(client.queries.size(), static_cast<size_t>(c.attempts));
    // Each attempt carries the subnet as its client-subnet option.
    const dns::ClientSubnetOption* sent = dns::clientSubnetOption(client.queries.back());
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->SourceNetmask, 16);
    EXPECT_EQ(sent->Address, (std::vector<uint8_t>{10, 0, 0, 0}));
  }
}

TEST(InferredRecordTest, TakesTheCoversReplyWithoutAttempts) {
  MapRecord cover;
  cover.subnet = "10.0.0.0/16";
  cover.scope = 8;
  cover.rcode = "NOERROR";
  cover.answers = {"192.0.2.1"};
  cover.ttl = 60;
  cover.attempts = 2;
  cover.ms = 4;
  const MapRecord record = inferredRecord(gridOfText("10.0.0.0/8/16")->at(5), cover);
  EXPECT_EQ(record.subnet, "10.5.0.0/16");
  EXPECT_EQ(record.inferred, "10.0.0.0/16");
  EXPECT_EQ(record.answers, cover.answers);
  EXPECT_EQ(record.scope, 8);
  EXPECT_EQ(record.ttl, 60u);
  EXPECT_EQ(record.attempts, 0);
  EXPECT_EQ(record.ms, std::nullopt);
  EXPECT_EQ(record.error, std::nullopt);
}

}  // namespace
}  // namespace tamsevo
