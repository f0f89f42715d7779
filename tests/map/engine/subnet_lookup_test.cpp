/*
 * Checks how the DNS question for one subnet becomes a map record: reading a reply, judging the
 * client subnet it echoes, retrying, and inferring a record from a covering one. Small helpers
 * build each reply from the query itself, so no network is used. Scripted outcomes reach the
 * lookup in two ways: through a blocking client given to lookUpSubnet, and through a driven
 * exchange that goes round startAttempt and attemptOver. The last test runs a reused lookup beside
 * a fresh one and compares their records.
 */
#include "tamsevo/map/engine/subnet_lookup.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "tamsevo/query/message/dns_message.h"
#include "tamsevo/query/message/query_builder.h"
#include "tamsevo/query/transport/driven_exchange.h"

namespace tamsevo {
namespace {

// Builds a record of class 1 (IN) whose data is the raw octets: four for type 1 (A), sixteen for
// type 28 (AAAA). The length has to be read from octets before they are moved into Fields, as a
// moved-from vector no longer tells it.
dns::Record addressRecord(uint16_t type, std::vector<uint8_t> octets, uint32_t ttl,
                          const char* owner = "a.test.") {
  dns::Record record;
  record.Hdr = {owner, type, 1, ttl, static_cast<uint16_t>(octets.size())};
  record.Fields.emplace_back(std::move(octets));
  return record;
}

// The TTL of 10 is below that of each address the chain cases of ReadReplyTest expect to be taken.
// A reader that counted CNAME TTLs would therefore give 10 where 30 or 40 is wanted.
dns::Record cnameRecord(const char* owner, const char* target) {
  dns::Record cname;
  cname.Hdr = {owner, 5, 1, 10, 0};
  cname.Fields.emplace_back(std::string(target));
  return cname;
}

// The client-subnet option 10.0.0.0/16 as asked, with the scope a server may give it.
dns::ClientSubnetOption asked(uint8_t scope = 0) {
  dns::ClientSubnetOption subnet;
  subnet.Family = 1;
  subnet.SourceNetmask = 16;
  subnet.SourceScope = scope;
  subnet.Address = {10, 0, 0, 0};
  return subnet;
}

// A reply with the query's question, the rcode, the records and, when given, an OPT record with
// that client-subnet option.
dns::Message reply(const dns::Message& query, uint16_t rcode, std::vector<dns::Record> answers,
                   std::optional<dns::ClientSubnetOption> subnet) {
  dns::Message message = query;
  message.Response = true;
  message.Rcode = rcode;
  message.Answer = std::move(answers);
  // The copied query still holds its own OPT record with the subnet asked. Left in place, it would
  // make a reply meant to have no option look like an echo.
  message.Extra.clear();
  if (subnet) {
    dns::Record opt;
    // An OPT record uses the class field for the UDP payload size, here 1232, and the TTL field
    // for extended rcode bits and flags, here all zero.
    opt.Hdr = {".", dns::kTypeOpt, 1232, 0, 0};
    opt.Fields.emplace_back(std::vector<dns::EdnsOption>{*subnet});
    message.Extra.push_back(std::move(opt));
  }
  return message;
}

dns::Message queryFor(uint16_t type) {
  return buildClientSubnetQuery("a.test", type, std::vector<uint8_t>{10, 0, 0, 0}, 16);
}

TEST(ReadReplyTest, AddressesOfTheQuestionsNameAndItsChainSortedByAddress) {
  struct Case {
    const char* name;
    std::vector<dns::Record> answers;
    std::vector<std::string> cname;
    std::vector<std::string> addresses;
    std::optional<uint32_t> ttl;
  };
  const Case cases[] = {
      {"sorted as addresses, the smallest TTL",
       {addressRecord(1, {192, 0, 2, 10}, 300), addressRecord(1, {192, 0, 2, 9}, 60),
        addressRecord(28, std::vector<uint8_t>(16, 0), 5)},
       {},
       {"192.0.2.9", "192.0.2.10"},
       60},
      {"a chain of two",
       {cnameRecord("a.test.", "b.test."), cnameRecord("B.test.", "c.test."),
        addressRecord(1, {192, 0, 2, 7}, 30, "c.test.")},
       {"b.test.", "c.test."},
       {"192.0.2.7"},
       30},
      {"an owner outside the chain is not taken",
       {cnameRecord("a.test.", "b.test."), addressRecord(1, {203, 0, 113, 66}, 5, "evil.test."),
        addressRecord(1, {192, 0, 2, 8}, 40, "b.test.")},
       {"b.test."},
       {"192.0.2.8"},
       40},
      {"a loop ends",
       {cnameRecord("a.test.", "b.test."), cnameRecord("b.test.", "a.test.")},
       {"b.test."},
       {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const dns::Message query = queryFor(1);
    MapRecord record;
    readReply(query, reply(query, 0, c.answers, asked(8)), record);
    EXPECT_EQ(record.cname, c.cname);
    EXPECT_EQ(record.answers, c.addresses);
    EXPECT_EQ(record.ttl, c.ttl);
    EXPECT_EQ(record.rcode, "NOERROR");
    EXPECT_EQ(record.scope, 8);
    EXPECT_EQ(record.echo, "10.0.0.0/16/8");
  }

  // AAAA of an IPv4-mapped address, an NXDOMAIN without option.
  std::vector<uint8_t> mapped(16, 0);
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 198;
  mapped[15] = 7;
  const dns::Message query = queryFor(28);
  MapRecord aaaa;
  // Rcode 3 does not keep the address from being recorded. With no option in the reply the scope
  // stays empty, which is distinct from a scope of 0.
  readReply(query, reply(query, 3, {addressRecord(28, mapped, 30)}, std::nullopt), aaaa);
  EXPECT_EQ(aaaa.scope, std::nullopt);
  EXPECT_EQ(aaaa.ecs, EcsEcho::kAbsent);
  EXPECT_EQ(aaaa.rcode, "NXDOMAIN");
  EXPECT_EQ(aaaa.answers, std::vector<std::string>{"198.0.0.7"});
}

// Family, source prefix and address must equal those of the query. The scope is the server's to
// choose, so 8 passes, but 33 exceeds the 32 bits of an IPv4 address and gets a result of its own.
// In these cases the explanation is filled for a mismatch and stays empty otherwise.
TEST(EchoTest, TheReplysOptionAgainstTheOneAsked) {
  auto with = [](auto change) {
    dns::ClientSubnetOption subnet = asked(8);
    change(subnet);
    return subnet;
  };
  struct Case {
    const char* name;
    std::optional<dns::ClientSubnetOption> option;
    EcsEcho echo;
    const char* why;
  };
  const Case cases[] = {
      {"as asked", asked(8), EcsEcho::kEchoed, ""},
      {"no option", std::nullopt, EcsEcho::kAbsent, ""},
      {"another address", with([](auto& o) {
         o.Address = {1, 2, 3, 0};
       }),
       EcsEcho::kMismatch,
       "the reply's client subnet 1.2.3.0/16/8 is not the one asked, 10.0.0.0/16: another "
       "address"},
      {"another source prefix", with([](auto& o) { o.SourceNetmask = 24; }), EcsEcho::kMismatch,
       "the reply's client subnet 10.0.0.0/24/8 is not the one asked, 10.0.0.0/16: another "
       "source prefix"},
      {"another family", with([](auto& o) {
         // Family 2 needs a sixteen-byte address, which is why the text reads ::/16/8. The address
         // now differs as well, yet the message names the family alone.
         o.Family = 2;
         o.Address = std::vector<uint8_t>(16, 0);
       }),
       EcsEcho::kMismatch,
       "the reply's client subnet ::/16/8 is not the one asked, 10.0.0.0/16: another family"},
      {"a scope beyond 32", with([](auto& o) { o.SourceScope = 33; }), EcsEcho::kScopeOutOfRange,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const dns::Message query = queryFor(1);
    std::string why;
    EXPECT_EQ(echoOf(query, reply(query, 0, {}, c.option), &why), c.echo);
    EXPECT_EQ(why, c.why);
  }
}

// Each exchange gives the next of its script: a failure, or a reply with that client-subnet
// option; past the script, a reply that echoes the subnet asked.
class ScriptedClient final : public ResolverClient {
 public:
  using Step = std::optional<dns::ClientSubnetOption>;
  // The two optional levels mean different things: an empty outer one is a failed exchange, while
  // an empty Step inside it is a reply without the client-subnet option.
  explicit ScriptedClient(std::deque<std::optional<Step>> script) : script_(std::move(script)) {}
  Result<dns::Message> exchange(const dns::Message& query) override {
    // The query is stored before the outcome is chosen, so failed attempts are counted too and the
    // error text numbers them from 1.
    queries.push_back(query);
    std::optional<Step> step = asked(16);
    if (!script_.empty()) {
      step = script_.front();
      script_.pop_front();
    }
    if (!step)
      return Error("attempt " + std::to_string(queries.size()) + " failed", Cause::Refused);
    // The answer belongs to a.test., the default owner, so it is read into the record only when
    // the lookup asks for that name.
    return reply(query, 0, {addressRecord(1, {192, 0, 2, 1}, 60)}, *step);
  }
  Status close() override { return {}; }
  std::vector<dns::Message> queries;

 private:
  std::deque<std::optional<Step>> script_;
};

// The retries come on top of the first attempt, so 2 allows three attempts. A reply for another
// subnet uses up an attempt just as a failed exchange does. The numbered error texts show which
// failure was kept: after three failures it is "attempt 3 failed".
TEST(LookUpSubnetTest, RetriesUntilAReplyForTheSubnetAndRecordsTheLastFailure) {
  const Subnet subnet = gridOfText("10.0.0.0/8/16")->at(0);
  const std::optional<ScriptedClient::Step> failure;
  // Differs from the subnet asked in both source prefix and address, so the expected error lists
  // both reasons.
  const std::optional<ScriptedClient::Step> elsewhere =
      ScriptedClient::Step(dns::ClientSubnetOption{8, 1, 24, 8, {1, 2, 3, 0}});
  struct Case {
    const char* name;
    std::deque<std::optional<ScriptedClient::Step>> script;
    int64_t retries;
    int attempts;
    bool replied;
    std::optional<std::string> error;
    std::optional<EcsEcho> ecs;
    Cause cause;
  } cases[] = {
      {"a reply at once", {}, 2, 1, true, std::nullopt, EcsEcho::kEchoed, Cause::Other},
      {"the last attempt answers",
       {failure, failure},
       2,
       3,
       true,
       std::nullopt,
       EcsEcho::kEchoed,
       Cause::Other},
      {"every attempt fails",
       {failure, failure, failure},
       2,
       3,
       false,
       "attempt 3 failed",
       std::nullopt,
       Cause::Refused},
      {"no retry", {failure}, 0, 1, false, "attempt 1 failed", std::nullopt, Cause::Refused},
      {"another network's reply is a failed attempt",
       {elsewhere},
       1,
       2,
       true,
       std::nullopt,
       EcsEcho::kEchoed,
       Cause::Other},
      {"the last reply is another network's",
       {failure, elsewhere},
       1,
       2,
       false,
       "the reply's client subnet 1.2.3.0/24/8 is not the one asked, 10.0.0.0/16: another "
       "source prefix, another address",
       EcsEcho::kMismatch,
       Cause::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClient client(c.script);
    SubnetQuestion question{1, 1232, RetryRule{c.retries, 0}};
    SubnetLookup lookup(question);
    const std::string domain = "a.test";
    const std::string resolver = "127.0.0.1:53";
    lookUpSubnet(client, lookup, domain, resolver, subnet);
    const MapRecord& record = lookup.record();
    EXPECT_EQ(record.subnet, "10.0.0.0/16");
    EXPECT_EQ(record.domain, "a.test");
    EXPECT_EQ(record.resolver, "127.0.0.1:53");
    EXPECT_EQ(record.type, "A");
    EXPECT_EQ(record.attempts, c.attempts);
    EXPECT_EQ(record.error, c.error);
    EXPECT_EQ(record.ecs, c.ecs);
    // A mismatched reply in last place leaves its mark in error and ecs, but rcode and ms stay
    // empty as after a failed exchange. These two fields therefore tell whether the lookup got a
    // usable reply.
    EXPECT_EQ(record.rcode.has_value(), c.replied);
    EXPECT_EQ(record.ms.has_value(), c.replied);
    // The cause belongs to the last attempt: a refusal followed by another network's reply gives
    // Other, and so does a refusal followed by success.
    EXPECT_EQ(lookup.lastCause(), c.cause);
    if (c.replied) {
      EXPECT_EQ(record.answers, std::vector<std::string>{"192.0.2.1"});
    }
    // A wrong count ends the test here. As attempts is at least 1 in each case, back() below is
    // not called on an empty vector.
    ASSERT_EQ(client.queries.size(), static_cast<size_t>(c.attempts));
    // Each attempt carries the subnet as its client-subnet option, with the EDNS size asked.
    const dns::ClientSubnetOption* sent = dns::clientSubnetOption(client.queries.back());
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->SourceNetmask, 16);
    EXPECT_EQ(sent->Address, (std::vector<uint8_t>{10, 0, 0, 0}));
    EXPECT_EQ(dns::udpPayloadSize(client.queries.back()), 1232);
  }
}

// Starts from a record that covers others and spoils one field at a time. ecs is put back before
// rcode changes, so each refusal has a single cause.
TEST(CoversOthersTest, OnlyAnEchoedNoErrorReply) {
  MapRecord record;
  record.rcode = "NOERROR";
  record.ecs = EcsEcho::kEchoed;
  EXPECT_TRUE(coversOthers(record));
  for (EcsEcho other : {EcsEcho::kAbsent, EcsEcho::kMismatch, EcsEcho::kScopeOutOfRange}) {
    record.ecs = other;
    EXPECT_FALSE(coversOthers(record)) << ecsText(other);
  }
  record.ecs = EcsEcho::kEchoed;
  record.rcode = "SERVFAIL";
  EXPECT_FALSE(coversOthers(record));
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
  // Nothing was sent for this subnet, so the cover's 2 attempts and 4 ms must not come along with
  // its answers, scope and TTL.
  EXPECT_EQ(record.attempts, 0);
  EXPECT_EQ(record.ms, std::nullopt);
  EXPECT_EQ(record.error, std::nullopt);
}

using Attempt = std::function<Result<dns::Message>(const dns::Message& query)>;

// A driven exchange that is over as soon as it begins, with the outcome of the next attempt of
// its script.
class ScriptedExchange final : public DrivenExchange {
 public:
  explicit ScriptedExchange(std::deque<Attempt> script) : script_(std::move(script)) {}
  // Takes the next attempt and keeps its outcome for finish(). The script must not be empty here,
  // so it needs an entry for every attempt the lookup starts: two when the first fails and one
  // retry is allowed.
  void begin(const dns::Message& query) override {
    outcome_ = script_.front()(query);
    script_.pop_front();
  }
  std::optional<ExchangeWait> waitingFor() const override { return std::nullopt; }
  void readable() override {}
  void expired() override {}
  bool over() const override { return true; }
  // Moves the outcome out, so it can be taken once after each begin().
  Result<dns::Message> finish() override { return std::move(*outcome_); }

 private:
  std::deque<Attempt> script_;
  std::optional<Result<dns::Message>> outcome_;
};

// A reply to the query that echoes its client subnet with `scope`, holding `answers` made for
// the question's name.
Attempt echoing(uint8_t scope, uint16_t rcode,
                std::function<std::vector<dns::Record>(const std::string& name)> answers) {
  return [=](const dns::Message& query) -> Result<dns::Message> {
    // The query must carry the option, as the pointer is not checked. Copying the subnet from it
    // lets the same attempt echo whichever subnet was asked, IPv4 or IPv6, with just the scope set
    // by the script.
    dns::ClientSubnetOption echo = *dns::clientSubnetOption(query);
    echo.Code = 0;
    echo.SourceScope = scope;
    return reply(query, rcode, answers(query.Question.front().Name), echo);
  };
}

// Runs the lookup as a loop runner does: one attempt after another, each exchange over at once.
void runLookup(SubnetLookup& lookup, std::deque<Attempt> script, const std::string& domain,
               const std::string& resolver, const Subnet& subnet) {
  ScriptedExchange exchange(std::move(script));
  // begin() ties the lookup to one subnet and has to come before the first startAttempt(), which
  // gives the query to send. attemptOver() then takes the finished exchange and returns false as
  // long as another attempt is due.
  lookup.begin(domain, resolver, subnet);
  exchange.begin(lookup.startAttempt());
  while (!lookup.attemptOver(exchange)) exchange.begin(lookup.startAttempt());
}

// One lookup serves lookup after lookup, its record handed on after each and the one handed on
// before moved back in, as the loop runner lends the room of records written out: each record
// is the one a fresh lookup makes. The lookups differ in what a record reused could keep: more
// or fewer answers and CNAMEs, longer texts, an echo then none, a reply then failures only.
TEST(SubnetLookupTest, ALookupReusedGivesTheRecordsOfFreshOnes) {
  const Attempt chain = echoing(16, 0, [](const std::string& name) {
    return std::vector<dns::Record>{
        cnameRecord(name.c_str(), "a-rather-long-target-name.example.test."),
        cnameRecord("a-rather-long-target-name.example.test.", "b.test."),
        addressRecord(1, {192, 0, 2, 200}, 30, "b.test."),
        addressRecord(1, {192, 0, 2, 10}, 60, "b.test."),
        addressRecord(1, {198, 51, 100, 255}, 60, "b.test.")};
  });
  const Attempt one = echoing(24, 0, [](const std::string& name) {
    return std::vector<dns::Record>{addressRecord(1, {192, 0, 2, 1}, 60, name.c_str())};
  });
  const Attempt sixes = echoing(48, 0, [](const std::string& name) {
    return std::vector<dns::Record>{addressRecord(
        28, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 60, name.c_str())};
  });
  const Attempt nxdomain = [](const dns::Message& query) -> Result<dns::Message> {
    return reply(query, 3, {}, std::nullopt);
  };
  const Attempt refused = [](const dns::Message&) -> Result<dns::Message> {
    return Error("refused", Cause::Refused);
  };
  const Attempt elsewhere = [](const dns::Message& query) -> Result<dns::Message> {
    return reply(query, 0, {}, dns::ClientSubnetOption{0, 1, 24, 8, {1, 2, 3, 0}});
  };
  // The order of the cases matters, because each runs on what earlier ones left behind. A record
  // handed on comes back to a lookup one case later and is filled again after that: the first
  // case's two CNAMEs and three addresses lie in the record that the NXDOMAIN case, which has
  // none, must overwrite.
  struct Case {
    const char* name;
    const char* domain;
    const char* grid;  // the lookup asks its first subnet
    uint16_t type;
    std::deque<Attempt> script;
  } cases[] = {
      {"a chain and three answers", "www.example.test", "100.100.0.0/16/16", 1, {chain}},
      {"one answer of a short name", "a.test", "10.0.0.0/8/24", 1, {refused, one}},
      {"no option, NXDOMAIN", "a.test", "10.0.0.0/8/24", 1, {nxdomain}},
      {"failures only", "www.example.test", "10.0.0.0/8/16", 1, {refused, refused}},
      {"another network's reply last", "a.test", "10.0.0.0/8/16", 1, {refused, elsewhere}},
      {"an IPv6 subnet", "six.example.test", "2001:db8::/32/48", 28, {sixes}},
      {"the chain again", "www.example.test", "100.100.0.0/16/16", 1, {elsewhere, chain}},
  };
  const std::string resolver = "127.0.0.1:53";
  std::vector<SubnetQuestion> questions;
  // The type is part of the question a lookup is built with, so A and AAAA each need their own
  // lookup.
  for (uint16_t type : {1, 28}) questions.push_back({type, 1232, RetryRule{1, 0}});
  SubnetLookup reusedA(questions[0]);
  SubnetLookup reusedAaaa(questions[1]);
  MapRecord handedOn;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string domain = c.domain;
    const Subnet subnet = gridOfText(c.grid)->at(0);
    SubnetLookup& reused = c.type == 1 ? reusedA : reusedAaaa;
    runLookup(reused, c.script, domain, resolver, subnet);
    MapRecord record = std::move(reused.record());
    // Gives the lookup an older, already filled record in place of the one just moved out. The
    // next begin() must clear or overwrite all that is left in it.
    reused.record() = std::move(handedOn);

    SubnetLookup fresh(questions[c.type == 1 ? 0 : 1]);
    runLookup(fresh, c.script, domain, resolver, subnet);
    MapRecord want = fresh.record();
    // The time an exchange took is not the lookup's to repeat.
    EXPECT_EQ(record.ms.has_value(), want.ms.has_value());
    // Whether a time was recorded has been compared above; copying its value keeps the comparison
    // of whole records from depending on the clock.
    record.ms = want.ms;
    EXPECT_TRUE(record == want) << "answers " << record.answers.size() << " of "
                                << want.answers.size() << ", echo " << record.echo.value_or("none")
                                << " for " << want.echo.value_or("none");
    EXPECT_EQ(reused.lastCause(), fresh.lastCause());
    handedOn = std::move(record);
  }
}

}  // namespace
}  // namespace tamsevo
