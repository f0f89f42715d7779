// The DNSCrypt client against the scripted DNSCrypt resolver of the tests: the certificate it
// chooses or why it finds none, TCP after truncation, replies that are not ours, other IDs,
// silence, the session kept between exchanges, and a negative time-out.
#include "tamsevo/query/transport/dnscrypt_client.h"

#include <gtest/gtest.h>

#include <set>

#include "tamsevo/query/message/query_builder.h"
#include "tests/query/transport/dnscrypt/dnscrypt_test_server.h"

namespace tamsevo {
namespace {

using testing::CertificateTerms;
using testing::ProviderKeys;
using Resolver = testing::ScriptedDnsCryptResolver;
using Script = Resolver::Script;

// Fixed times rather than offsets from now, so the dates in the expected error texts can be
// written out.
constexpr int64_t kPast = 1'577'836'800;    // 2020-01-01 00:00:00 UTC
constexpr int64_t kFuture = 4'102'444'800;  // 2100-01-01 00:00:00 UTC

// Left at 0, from and until make the certificate valid from an hour ago until an hour from now.
CertificateTerms terms(uint16_t esVersion, uint32_t serial, int64_t from = 0, int64_t until = 0) {
  CertificateTerms out;
  out.esVersion = esVersion;
  out.serial = serial;
  out.validFrom = from;
  out.validUntil = until;
  return out;
}

CertificateTerms signedByOther(CertificateTerms base) {
  base.signedByOther = true;
  return base;
}

// The resolver's port is known only once it runs, so the address is built as a stamp here and read
// by the client's own parser. The provider must be the one the resolver was given, or signatures
// will not verify.
DnsCryptClient makeClient(const Resolver& resolver, const ProviderKeys& provider,
                          int64_t timeout = 2) {
  auto address = parseResolverAddress(
      testing::dnsCryptStamp(resolver.port(), provider.publicKey, Resolver::kProviderName));
  EXPECT_TRUE(address.ok()) << address.error().message();
  ResolverOptions options;
  options.timeout = timeout;
  return DnsCryptClient(*address, options);
}

// The resolver adds its answer to type A queries only, so expectAnswered depends on this asking
// for an A record.
dns::Message addressQuery() {
  auto query = buildAddressQuery("www.example.test", 4, "10.20.0.0/16");
  EXPECT_TRUE(query.ok());
  return *query;
}

// The sealed queries the resolver received over one transport.
std::vector<testing::OpenedQuery> sealed(const Resolver& resolver, const std::string& transport) {
  std::vector<testing::OpenedQuery> out;
  for (const auto& received : resolver.received()) {
    // opened is empty for certificate queries and for packets that did not open, so neither is
    // counted as a sealed query.
    if (received.transport == transport && received.opened) out.push_back(*received.opened);
  }
  return out;
}

// Counts both transports: a certificate fetched over TCP after a truncated UDP reply counts as 2.
size_t certificateQueries(const Resolver& resolver) {
  size_t count = 0;
  for (const auto& received : resolver.received()) count += received.certificateQuery;
  return count;
}

// The ASSERT_ checks leave only this function, so a test that calls it goes on after a failure
// here.
void expectAnswered(const Result<dns::Message>& reply, const dns::Message& query) {
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Id, query.Id);
  ASSERT_EQ(reply->Answer.size(), 1u);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(reply->Answer[0].Fields.at(0)),
            std::vector<uint8_t>(Resolver::kAnswer.begin(), Resolver::kAnswer.end()));
}

struct ChoiceCase {
  const char* name;
  Script script;
  std::vector<CertificateTerms> certificates;
  uint32_t serial;    // of the certificate the query was sealed for, when error is empty
  std::string error;  // after "fetching dnscrypt certificate ... from 127.0.0.1:PORT: "
};

TEST(DnsCryptClientTest, ChoosesTheCertificateOrSaysWhyNoneIsUsable) {
  // Serials 4, 6, 5 put the highest in the middle, so taking the first or the last record fails.
  // The expired certificate has serial 9 against 2 for the valid one, so choosing by serial before
  // checking the dates fails as well.
  const ChoiceCase cases[] = {
      {"es-version 1", Script::Answer, {terms(1, 1)}, 1, ""},
      {"es-version 2", Script::Answer, {terms(2, 1)}, 1, ""},
      {"the higher serial wins", Script::Answer, {terms(1, 4), terms(2, 6), terms(1, 5)}, 6, ""},
      {"over tcp when the udp reply is truncated",
       Script::CertificatesOverTcp,
       {terms(2, 3)},
       3,
       ""},
      {"an expired one is passed over",
       Script::Answer,
       {terms(1, 9, kPast - 10, kPast), terms(1, 2)},
       2,
       ""},
      {"expired",
       Script::Answer,
       {terms(1, 9, kPast - 10, kPast)},
       0,
       "no usable certificate: record 1 (serial 9): expired: valid until 2020-01-01 00:00:00 UTC"},
      {"not yet valid",
       Script::Answer,
       {terms(1, 9, kFuture, kFuture + 10)},
       0,
       "no usable certificate: record 1 (serial 9): not yet valid: valid from 2100-01-01 00:00:00 "
       "UTC"},
      {"bad signature",
       Script::Answer,
       {signedByOther(terms(2, 9))},
       0,
       "no usable certificate: record 1 (serial 9): bad signature"},
      {"unknown es-version",
       Script::Answer,
       {terms(7, 9)},
       0,
       "no usable certificate: record 1 (serial 9): unsupported es-version 7"},
      {"no certificate", Script::Answer, {}, 0, "no certificate: the reply holds no TXT record"},
  };
  const ProviderKeys provider = ProviderKeys::make();
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own resolver and port, so nothing received in one case counts in the next.
    // The client is declared after it and therefore goes first.
    Resolver resolver(c.script, c.certificates, provider);
    DnsCryptClient client = makeClient(resolver, provider);
    const dns::Message query = addressQuery();
    auto reply = client.exchange(query);
    if (!c.error.empty()) {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().message(),
                "fetching dnscrypt certificate 2.dnscrypt-cert.example.test. from 127.0.0.1:" +
                    std::to_string(resolver.port()) + ": " + c.error);
      // The certificate reply did arrive, so the failure must not look like a time-out to a caller
      // that treats those differently.
      EXPECT_FALSE(reply.error().isTimeout());
      EXPECT_TRUE(sealed(resolver, "udp").empty()) << "a query was sent without a certificate";
      continue;
    }
    expectAnswered(reply, query);
    // Looked up over UDP even for CertificatesOverTcp: going to TCP for the certificate does not
    // move the query there.
    auto queries = sealed(resolver, "udp");
    ASSERT_EQ(queries.size(), 1u);
    // The index recorded by openQuery comes from the client magic, so this shows which certificate
    // the client really sealed for.
    EXPECT_EQ(resolver.certificates()[queries[0].certificate].terms.serial, c.serial);
  }
}

struct FaultCase {
  const char* name;
  Script script;
  bool answered;
  const char* errorEnd;  // the end of the error text after the read error's own
  bool timeout;
  size_t udp, tcp;  // sealed queries the resolver opened over each transport
};

TEST(DnsCryptClientTest, RepliesThatAreNotOursAreIgnoredUntilTheTimeLimit) {
  // Replies with a wrong magic or nonce are passed over and waiting goes on: a right one after
  // them is accepted, otherwise the time-out names what was ignored. Another message ID lies
  // inside a box that opens, so it ends the exchange at once and is no time-out. The UDP count of
  // 1 throughout shows that nothing is sent twice.
  const FaultCase cases[] = {
      {"answer", Script::Answer, true, "", false, 1, 0},
      {"truncated over udp, then tcp", Script::TruncateOverUdp, true, "", false, 1, 1},
      {"a stray reply first", Script::StrayThenAnswer, true, "", false, 1, 0},
      {"wrong resolver magic", Script::WrongMagic, false,
       "i/o timeout (ignored 1 reply: reply without the resolver magic)", true, 1, 0},
      {"another nonce", Script::OtherNonce, false,
       "i/o timeout (ignored 1 reply: reply to another query (its nonce is not ours))", true, 1, 0},
      {"another message ID", Script::OtherId, false, ": dns: id mismatch", false, 1, 0},
      {"silence", Script::Silent, false, ": i/o timeout", true, 1, 0},
  };
  const ProviderKeys provider = ProviderKeys::make();
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Resolver resolver(c.script, {terms(2, 1)}, provider);
    // A shorter time-out than the default, because the wrong magic, other nonce and silence cases
    // wait until it runs out.
    DnsCryptClient client = makeClient(resolver, provider, 1);
    const dns::Message query = addressQuery();
    auto reply = client.exchange(query);
    if (c.answered) {
      expectAnswered(reply, query);
    } else {
      ASSERT_FALSE(reply.ok());
      // Start and end are compared separately because the read error's own text between them is
      // not fixed here.
      const std::string start =
          "exchanging with 127.0.0.1:" + std::to_string(resolver.port()) + " over udp: ";
      EXPECT_TRUE(reply.error().message().starts_with(start)) << reply.error().message();
      EXPECT_TRUE(reply.error().message().ends_with(c.errorEnd)) << reply.error().message();
      EXPECT_EQ(reply.error().isTimeout(), c.timeout);
    }
    EXPECT_EQ(sealed(resolver, "udp").size(), c.udp);
    EXPECT_EQ(sealed(resolver, "tcp").size(), c.tcp);
  }
}

TEST(DnsCryptClientTest, SessionIsKeptAndNoncesAndPaddingFollowTheProtocol) {
  const ProviderKeys provider = ProviderKeys::make();
  // With this script each exchange sends one sealed query over UDP and one over TCP, so three
  // exchanges give three of each to compare.
  Resolver resolver(Script::TruncateOverUdp, {terms(1, 1)}, provider);
  DnsCryptClient client = makeClient(resolver, provider);
  for (int i = 0; i < 3; ++i) {
    const dns::Message query = addressQuery();
    expectAnswered(client.exchange(query), query);
  }
  EXPECT_EQ(certificateQueries(resolver), 1u) << "the certificate is fetched once per client";

  // received() keeps the order of arrival, which the padded lengths checked by index below depend
  // on.
  auto udp = sealed(resolver, "udp");
  auto tcp = sealed(resolver, "tcp");
  ASSERT_EQ(udp.size(), 3u);
  ASSERT_EQ(tcp.size(), 3u);
  // Sets collapse equal values: six queries should leave one public key but six nonce halves,
  // three from each transport.
  std::set<std::array<uint8_t, 32>> keys;
  std::set<std::array<uint8_t, 12>> nonces;
  for (const auto& q : udp) {
    keys.insert(q.clientPublicKey);
    nonces.insert(q.clientNonce);
  }
  for (const auto& q : tcp) {
    keys.insert(q.clientPublicKey);
    nonces.insert(q.clientNonce);
    // message has its padding removed already, so the difference is the padding alone, with the
    // 0x80 marker as its least octet.
    const size_t padding = q.paddedLength - q.message.size();
    EXPECT_EQ(q.paddedLength % 64, 0u);
    EXPECT_TRUE(padding >= 1 && padding <= 256) << padding;
  }
  EXPECT_EQ(keys.size(), 1u) << "one client key pair for the process";
  EXPECT_EQ(nonces.size(), 6u) << "a nonce half was used twice";
  // Each truncated reply makes the next UDP query 64 octets longer.
  EXPECT_EQ(udp[0].paddedLength, 256u);
  EXPECT_EQ(udp[1].paddedLength, 320u);
  EXPECT_EQ(udp[2].paddedLength, 384u);
  EXPECT_TRUE(client.close().ok());
}

TEST(DnsCryptClientTest, NegativeTimeoutFailsAtOnceWithATimeout) {
  const ProviderKeys provider = ProviderKeys::make();
  // This resolver would answer normally, so the negative time-out alone causes the failure.
  Resolver resolver(Script::Answer, {terms(1, 1)}, provider);
  DnsCryptClient client = makeClient(resolver, provider, -1);
  auto reply = client.exchange(addressQuery());
  ASSERT_FALSE(reply.ok());
  const std::string port = std::to_string(resolver.port());
  // The text speaks of dialing, not of fetching a certificate: the time limit has passed before
  // the first packet could go out.
  EXPECT_EQ(reply.error().message(), "dialing 127.0.0.1:" + port +
                                         " over udp: dial udp 127.0.0.1:" + port + ": i/o timeout");
  EXPECT_TRUE(reply.error().isTimeout());
  // Confirms that not even the certificate query was sent.
  EXPECT_TRUE(resolver.received().empty());
}

}  // namespace
}  // namespace tamsevo
