// Query messages: the builder's choices and their exact wire bytes, and the packer's refusals.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tamsevo/query/message/dns_message.h"
#include "tamsevo/query/message/query_builder.h"
#include "tests/query/message/hex_octets.h"

namespace tamsevo {
namespace {

TEST(FullyQualifiedTest, AppendsADotUnlessTheLastDotIsUnescaped) {
  struct Case {
    const char* name;
    const char* domain;
    const char* want;
  } cases[] = {
      {"plain", "a.test", "a.test."},
      {"already", "a.test.", "a.test."},
      {"empty is root", "", "."},
      {"root", ".", "."},
      {"escaped dot", "a\\.", "a\\.."},
      {"escaped backslash then dot", "a\\\\.", "a\\\\."},
      {"three backslashes", "a\\\\\\.", "a\\\\\\.."},
      {"trailing backslash", "a.test\\", "a.test\\."},
      {"kept as given", " A.Test", " A.Test."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fullyQualified(c.domain), c.want) << c.name;
  }
}

// Header after the ID (flags RD, QDCOUNT 1, ARCOUNT 1) of every address query.
constexpr const char* kAddressHeader = "0100 0001 0000 0000 0001";
// Question a.test. IN A.
constexpr const char* kQuestionA = "01 61 04 74657374 00 0001 0001";
// OPT record up to RDLENGTH: root, type 41, class 4096, TTL 0.
constexpr const char* kOptStart = "00 0029 1000 00000000";

TEST(AddressQueryTest, WireBytes) {
  const std::string label63(63, 'x');
  std::string label63Hex;
  for (int i = 0; i < 63; ++i) label63Hex += "78";
  struct Case {
    const char* name;
    std::string domain;
    int64_t ipVersion;
    const char* subnet;
    std::string want;  // hex of everything after the ID
  } cases[] = {
      {"sweep subnet", "a.test", 4, "10.20.0.0/16",
       std::string(kAddressHeader) + kQuestionA + kOptStart + "000a 0008 0006 0001 10 00 0a14"},
      {"fully qualified domain unchanged", "a.test.", 4, "10.20.0.0/16",
       std::string(kAddressHeader) + kQuestionA + kOptStart + "000a 0008 0006 0001 10 00 0a14"},
      {"host bits cleared", "a.test", 4, "10.20.30.40/16",
       std::string(kAddressHeader) + kQuestionA + kOptStart + "000a 0008 0006 0001 10 00 0a14"},
      {"prefix 20 keeps three octets", "a.test", 4, "10.20.240.0/20",
       std::string(kAddressHeader) + kQuestionA + kOptStart + "000b 0008 0007 0001 14 00 0a14f0"},
      {"prefix 20 clears inside the third octet", "a.test", 4, "10.20.255.1/20",
       std::string(kAddressHeader) + kQuestionA + kOptStart + "000b 0008 0007 0001 14 00 0a14f0"},
      {"prefix 0 has no address", "a.test", 4, "10.20.0.0/0",
       std::string(kAddressHeader) + kQuestionA + kOptStart + "0008 0008 0004 0001 00 00"},
      {"prefix 32", "a.test", 4, "1.2.3.4/32",
       std::string(kAddressHeader) + kQuestionA + kOptStart + "000c 0008 0008 0001 20 00 01020304"},
      {"version 6 asks AAAA", "a.test", 6, "10.20.0.0/16",
       std::string(kAddressHeader) + "01 61 04 74657374 00 001c 0001" + kOptStart +
           "000a 0008 0006 0001 10 00 0a14"},
      {"version 5 asks A", "a.test", 5, "10.20.0.0/16",
       std::string(kAddressHeader) + kQuestionA + kOptStart + "000a 0008 0006 0001 10 00 0a14"},
      {"empty domain is the root", "", 4, "10.20.0.0/16",
       std::string(kAddressHeader) + "00 0001 0001" + kOptStart + "000a 0008 0006 0001 10 00 0a14"},
      {"escaped final dot stays in the label", "a\\.", 4, "10.20.0.0/16",
       std::string(kAddressHeader) + "02 612e 00 0001 0001" + kOptStart +
           "000a 0008 0006 0001 10 00 0a14"},
      {"escaped backslash before the dot", "a\\\\.", 4, "10.20.0.0/16",
       std::string(kAddressHeader) + "02 615c 00 0001 0001" + kOptStart +
           "000a 0008 0006 0001 10 00 0a14"},
      {"decimal escapes modulo 256", "\\065\\300.b", 4, "10.20.0.0/16",
       std::string(kAddressHeader) + "02 412c 01 62 00 0001 0001" + kOptStart +
           "000a 0008 0006 0001 10 00 0a14"},
      {"label of 63 octets", label63, 4, "10.20.0.0/16",
       std::string(kAddressHeader) + "3f" + label63Hex + "00 0001 0001" + kOptStart +
           "000a 0008 0006 0001 10 00 0a14"},
  };
  for (const Case& c : cases) {
    auto query = buildAddressQuery(c.domain, c.ipVersion, c.subnet);
    ASSERT_TRUE(query.ok()) << c.name << ": " << query.error().message();
    auto wire = dns::pack(*query);
    ASSERT_TRUE(wire.ok()) << c.name << ": " << wire.error().message();
    ASSERT_GE(wire->size(), 2u) << c.name;
    EXPECT_EQ((*wire)[0] << 8 | (*wire)[1], query->Id) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(wire->begin() + 2, wire->end()), hexOctets(c.want)) << c.name;
  }
}

TEST(AddressQueryTest, MessageFields) {
  auto query = buildAddressQuery("a.test", 4, "10.20.0.0/16");
  ASSERT_TRUE(query.ok());
  EXPECT_TRUE(query->RecursionDesired);
  EXPECT_FALSE(query->Response || query->Authoritative || query->Truncated ||
               query->RecursionAvailable || query->Zero || query->AuthenticatedData ||
               query->CheckingDisabled || query->Compress);
  EXPECT_EQ(query->Opcode, 0);
  EXPECT_EQ(query->Rcode, 0);
  EXPECT_TRUE(query->Answer.empty());
  EXPECT_TRUE(query->Ns.empty());
  ASSERT_EQ(query->Extra.size(), 1u);
  EXPECT_EQ(dns::udpPayloadSize(*query), 4096);
  const auto& options = std::get<std::vector<dns::EdnsOption>>(query->Extra[0].Fields.at(0));
  ASSERT_EQ(options.size(), 1u);
  const auto& subnet = std::get<dns::ClientSubnetOption>(options[0]);
  EXPECT_EQ(subnet.Code, 8);
  EXPECT_EQ(subnet.Family, 1);
  EXPECT_EQ(subnet.SourceNetmask, 16);
  EXPECT_EQ(subnet.SourceScope, 0);
  EXPECT_EQ(subnet.Address, (std::vector<uint8_t>{10, 20, 0, 0}));
}

TEST(AddressQueryTest, Failures) {
  const std::string label64(64, 'x');
  const std::string label63(63, 'x');
  const std::string threeLabels63 = label63 + "." + label63 + "." + label63 + ".";
  struct Case {
    const char* name;
    std::string domain;
    const char* subnet;
    const char* buildError;  // nullptr when building succeeds
    const char* packError;
  } cases[] = {
      {"two dots in a row", "a..test", "10.20.0.0/16", nullptr, "dns: bad rdata"},
      {"leading dot", ".a.test", "10.20.0.0/16", nullptr, "dns: bad rdata"},
      {"label of 64 octets", label64 + ".test", "10.20.0.0/16", nullptr, "dns: bad rdata"},
      {"four labels of 63 octets", threeLabels63 + label63, "10.20.0.0/16", nullptr,
       "dns: domain name exceeded 255 wire-format octets"},
      {"256 wire octets", threeLabels63 + std::string(62, 'x'), "10.20.0.0/16", nullptr,
       "dns: domain name exceeded 255 wire-format octets"},
      {"too long before a bad label", threeLabels63 + label63 + "..", "10.20.0.0/16", nullptr,
       "dns: domain name exceeded 255 wire-format octets"},
      {"bad label before the length is reached", "a.." + threeLabels63 + label63, "10.20.0.0/16",
       nullptr, "dns: bad rdata"},
      {"trailing backslash", "a.test\\", "10.20.0.0/16", nullptr,
       "dns: domain must be fully qualified"},
      {"ipv6 subnet", "a.test", "2001:db8::/32", nullptr, "dns: overflow packing opt"},
      {"mapped ipv6 subnet over 32 bits", "a.test", "::ffff:10.20.0.0/112", nullptr,
       "dns: overflow packing opt"},
      {"subnet without prefix", "a.test", "10.20.0.0", "invalid CIDR address: 10.20.0.0", nullptr},
      {"subnet prefix over 32", "a.test", "10.20.0.0/33", "invalid CIDR address: 10.20.0.0/33",
       nullptr},
  };
  for (const Case& c : cases) {
    auto query = buildAddressQuery(c.domain, 4, c.subnet);
    if (c.buildError != nullptr) {
      ASSERT_FALSE(query.ok()) << c.name;
      EXPECT_EQ(query.error().message(), c.buildError) << c.name;
      continue;
    }
    ASSERT_TRUE(query.ok()) << c.name << ": " << query.error().message();
    auto wire = dns::pack(*query);
    ASSERT_FALSE(wire.ok()) << c.name;
    EXPECT_EQ(wire.error().message(), c.packError) << c.name;
    // The same message fails the same way on every attempt.
    auto again = dns::pack(*query);
    ASSERT_FALSE(again.ok()) << c.name;
    EXPECT_EQ(again.error().message(), c.packError) << c.name;
  }
}

TEST(HttpsQueryTest, EndsAfterTheQuestion) {
  dns::Message query = buildHttpsQuery("a.test");
  EXPECT_TRUE(query.Extra.empty());
  EXPECT_EQ(dns::udpPayloadSize(query), 0);
  auto wire = dns::pack(query);
  ASSERT_TRUE(wire.ok()) << wire.error().message();
  EXPECT_EQ(std::vector<uint8_t>(wire->begin() + 2, wire->end()),
            hexOctets("0100 0001 0000 0000 0000 01 61 04 74657374 00 0041 0001"));
  EXPECT_EQ((*wire)[0] << 8 | (*wire)[1], query.Id);
}

TEST(AddressQueryTest, NameOfExactly255WireOctets) {
  // Three labels of 63 and one of 61 written as escapes: the text is far longer than 255
  // characters, the wire form (root octet included) exactly 255 octets.
  const std::string label63(63, 'x');
  std::string escaped;
  for (int i = 0; i < 61; ++i) escaped += "\\120";
  auto query =
      buildAddressQuery(label63 + "." + label63 + "." + label63 + "." + escaped, 4, "10.20.0.0/16");
  ASSERT_TRUE(query.ok()) << query.error().message();
  auto wire = dns::pack(*query);
  ASSERT_TRUE(wire.ok()) << wire.error().message();
  auto unpacked = dns::unpack(*wire);
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().message();
  EXPECT_EQ(unpacked->Question.at(0).Name,
            label63 + "." + label63 + "." + label63 + "." + std::string(61, 'x') + ".");
}

TEST(QueryIdTest, EachQueryDrawsAFreshId) {
  std::set<uint16_t> ids;
  for (int i = 0; i < 8; ++i) ids.insert(buildHttpsQuery("a.test").Id);
  // Eight draws of 16 random bits all alike would mean the source is not consulted.
  EXPECT_GT(ids.size(), 1u);
}

// The packer beyond what the builder produces: header bits, response codes, and the
// client-subnet option's family rules.
TEST(PackTest, HeaderFlagsAndExtendedRcode) {
  dns::Message message;
  message.Id = 0xBEEF;
  message.Response = message.Authoritative = message.Truncated = message.RecursionDesired =
      message.RecursionAvailable = message.Zero = message.AuthenticatedData =
          message.CheckingDisabled = true;
  message.Opcode = 5;
  message.Rcode = 0x123;
  dns::Record opt;
  opt.Hdr = {".", dns::kTypeOpt, 1232, 0x00ABCDEF, 0};
  message.Extra.push_back(opt);
  auto wire = dns::pack(message);
  ASSERT_TRUE(wire.ok()) << wire.error().message();
  // Flags: QR, opcode 5, AA TC RD RA Z AD CD, low rcode bits 3; the OPT TTL's high octet holds
  // the rest of the code, its other 24 bits are kept.
  EXPECT_EQ(*wire, hexOctets("beef aff3 0000 0000 0000 0001 00 0029 04d0 12abcdef 0000"));
}

TEST(PackTest, RcodeLimits) {
  dns::Message message;
  message.Rcode = 4096;
  ASSERT_FALSE(dns::pack(message).ok());
  EXPECT_EQ(dns::pack(message).error().message(), "dns: bad rcode");
  message.Rcode = 16;
  EXPECT_EQ(dns::pack(message).error().message(), "dns: bad extended rcode");
  message.Rcode = 15;
  EXPECT_TRUE(dns::pack(message).ok());
}

TEST(PackTest, ClientSubnetFamilies) {
  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 20, 30, 40};
  const std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78,
                                   0,    0,    0,    0,    0,    0,    0,    1};
  struct Case {
    const char* name;
    dns::ClientSubnetOption option;
    const char* want;  // hex of the option, nullptr for "dns: overflow packing opt"
  } cases[] = {
      {"family 0, prefix 0", {8, 0, 0, 0, {}}, "0008 0004 0000 00 00"},
      {"family 0 with a prefix", {8, 0, 8, 0, {}}, nullptr},
      {"family 1 from mapped form", {8, 1, 24, 0, mapped}, "0008 0007 0001 18 00 0a141e"},
      {"family 1 scope is written", {8, 1, 8, 24, {10, 20, 30, 40}}, "0008 0005 0001 08 18 0a"},
      {"family 1 prefix 33", {8, 1, 33, 0, {10, 20, 30, 40}}, nullptr},
      {"family 1 with three octets", {8, 1, 8, 0, {10, 20, 30}}, nullptr},
      {"family 2 prefix 56", {8, 2, 56, 0, v6}, "0008 000b 0002 38 00 20010db8123456"},
      {"family 2 prefix 50 clears bits", {8, 2, 50, 0, v6}, "0008 000b 0002 32 00 20010db8123440"},
      {"family 2 with four octets", {8, 2, 24, 0, {10, 20, 30, 40}}, nullptr},
      {"family 2 prefix 129", {8, 2, 129, 0, v6}, nullptr},
      {"family 3", {8, 3, 0, 0, {}}, nullptr},
  };
  for (const Case& c : cases) {
    dns::Message message;
    dns::Record opt;
    opt.Hdr = {".", dns::kTypeOpt, 4096, 0, 0};
    opt.Fields.emplace_back(std::vector<dns::EdnsOption>{c.option});
    message.Extra.push_back(opt);
    auto wire = dns::pack(message);
    if (c.want == nullptr) {
      ASSERT_FALSE(wire.ok()) << c.name;
      EXPECT_EQ(wire.error().message(), "dns: overflow packing opt") << c.name;
      continue;
    }
    ASSERT_TRUE(wire.ok()) << c.name << ": " << wire.error().message();
    std::vector<uint8_t> option = hexOctets(c.want);
    std::vector<uint8_t> want = hexOctets("0000 0000 0000 0000 0000 0001 00 0029 1000 00000000");
    want.push_back(0);
    want.push_back(static_cast<uint8_t>(option.size()));
    want.insert(want.end(), option.begin(), option.end());
    EXPECT_EQ(*wire, want) << c.name;
  }
}

TEST(PackTest, RefusesRecordsAQueryDoesNotHold) {
  dns::Message message;
  message.Answer.push_back({{"a.test.", 1, 1, 300, 4}, {std::vector<uint8_t>{192, 0, 2, 1}}});
  auto wire = dns::pack(message);
  ASSERT_FALSE(wire.ok());
  EXPECT_EQ(wire.error().message().rfind("dns: ", 0), 0u) << wire.error().message();
}

TEST(ClientSubnetQueryTest, WireBytes) {
  struct Case {
    const char* name;
    uint16_t type;
    std::vector<uint8_t> network;
    int prefix;
    std::string want;  // hex of everything after the ID
  } cases[] = {
      {"IPv4 /16",
       1,
       {10, 20, 0, 0},
       16,
       std::string(kAddressHeader) + kQuestionA + kOptStart + "000a 0008 0006 0001 10 00 0a14"},
      {"IPv4 /8 sends one octet",
       1,
       {10, 0, 0, 0},
       8,
       std::string(kAddressHeader) + kQuestionA + kOptStart + "0009 0008 0005 0001 08 00 0a"},
      {"IPv6 /48 with AAAA",
       28,
       {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       48,
       std::string(kAddressHeader) + "01 61 04 74657374 00 001c 0001" + kOptStart +
           "000e 0008 000a 0002 30 00 20010db80001"},
      {"IPv6 /0 has no address", 1, std::vector<uint8_t>(16, 0), 0,
       std::string(kAddressHeader) + kQuestionA + kOptStart + "0008 0008 0004 0002 00 00"},
      {"IPv6 /44 clears the bits past the prefix",
       1,
       {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x1f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       44,
       std::string(kAddressHeader) + kQuestionA + kOptStart +
           "000e 0008 000a 0002 2c 00 20010db80010"},
  };
  for (const Case& c : cases) {
    const dns::Message query = buildClientSubnetQuery("a.test", c.type, c.network, c.prefix);
    auto wire = dns::pack(query);
    ASSERT_TRUE(wire.ok()) << c.name << ": " << wire.error().message();
    EXPECT_EQ(std::vector<uint8_t>(wire->begin() + 2, wire->end()), hexOctets(c.want)) << c.name;
  }
}

TEST(ClientSubnetQueryTest, ReplyScopeAndRcodeText) {
  // A reply to the IPv4 /16 query above: NXDOMAIN, OPT with a client-subnet option of scope 8.
  auto reply =
      dns::unpack(hexOctets("1234 8183 0001 0000 0000 0001 01 61 04 74657374 00 0001 0001"
                            "00 0029 1000 00000000 000a 0008 0006 0001 10 08 0a14"));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  const dns::ClientSubnetOption* subnet = dns::clientSubnetOption(*reply);
  ASSERT_NE(subnet, nullptr);
  EXPECT_EQ(subnet->SourceNetmask, 16);
  EXPECT_EQ(subnet->SourceScope, 8);
  EXPECT_EQ(dns::rcodeText(reply->Rcode), "NXDOMAIN");

  auto bare =
      dns::unpack(hexOctets("1234 8180 0001 0000 0000 0000 01 61 04 74657374 00 0001 0001"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(dns::clientSubnetOption(*bare), nullptr);

  const std::pair<uint16_t, const char*> names[] = {{0, "NOERROR"},  {2, "SERVFAIL"},
                                                    {5, "REFUSED"},  {16, "BADVERS"},
                                                    {12, "RCODE12"}, {4095, "RCODE4095"}};
  for (const auto& [rcode, text] : names) EXPECT_EQ(dns::rcodeText(rcode), text);
}

}  // namespace
}  // namespace tamsevo
