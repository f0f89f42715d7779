// DNS stamps: decoding each protocol into a resolver address, and the decoder's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsevo/base/encoding.h"
#include "tamsevo/query/address/dns_stamp.h"
#include "tamsevo/query/address/resolver_address.h"

namespace tamsevo {
namespace {

// Builds stamp payloads field by field, the way a stamp producer would.
class StampBuilder {
 public:
  explicit StampBuilder(uint8_t protocol, uint64_t props = 0) {
    bytes_.push_back(static_cast<char>(protocol));
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>(props >> (8 * i)));
  }
  StampBuilder& lp(const std::string& field) {
    bytes_.push_back(static_cast<char>(field.size()));
    bytes_ += field;
    return *this;
  }
  StampBuilder& vlp(const std::vector<std::string>& items) {
    if (items.empty()) return lp("");
    for (size_t i = 0; i < items.size(); ++i) {
      uint8_t more = i + 1 < items.size() ? 0x80 : 0;
      bytes_.push_back(static_cast<char>(more | items[i].size()));
      bytes_ += items[i];
    }
    return *this;
  }
  StampBuilder& raw(const std::string& tail) {
    bytes_ += tail;
    return *this;
  }
  std::string text() const {
    return "sdns://" + base64UrlText({reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()});
  }

 private:
  std::string bytes_;
};

const std::string kKey(32, '\x11');
const std::string kHash(32, '\x22');

struct Case {
  const char* name;
  std::string stamp;
  TransportKind kind;
  const char* scheme;
  const char* host;
  uint16_t port;
  const char* path;
  std::vector<std::string> fixedIps;
  const char* providerName;
  const char* display;
};

TEST(DnsStampTest, EachProtocolAsAnAddress) {
  const Case cases[] = {
      {"plain",
       StampBuilder(0).lp("127.0.0.1").text(),
       TransportKind::PlainUdp,
       "udp",
       "127.0.0.1",
       53,
       "",
       {"127.0.0.1"},
       "",
       "127.0.0.1:53"},
      {"plain ipv6 with port",
       StampBuilder(0).lp("[::1]:5353").text(),
       TransportKind::PlainUdp,
       "udp",
       "::1",
       5353,
       "",
       {"::1"},
       "",
       "[::1]:5353"},
      {"dnscrypt",
       StampBuilder(1).lp("127.0.0.2").lp(kKey).lp("2.dnscrypt-cert.example").text(),
       TransportKind::DnsCrypt,
       "sdns",
       "127.0.0.2",
       443,
       "",
       {"127.0.0.2"},
       "2.dnscrypt-cert.example",
       "127.0.0.2:443"},
      {"dnscrypt port",
       StampBuilder(1).lp("127.0.0.2:8443").lp(kKey).lp("p.example").text(),
       TransportKind::DnsCrypt,
       "sdns",
       "127.0.0.2",
       8443,
       "",
       {"127.0.0.2"},
       "p.example",
       "127.0.0.2:8443"},
      {"dnscrypt provider name fully qualified",
       StampBuilder(1).lp("[::1]").lp(kKey).lp("2.dnscrypt-cert.example.").text(),
       TransportKind::DnsCrypt,
       "sdns",
       "::1",
       443,
       "",
       {"::1"},
       "2.dnscrypt-cert.example.",
       "[::1]:443"},
      {"doh path without its leading slash",
       StampBuilder(2).lp("127.0.0.1").vlp({}).lp("dns.example").lp("dns-query").text(),
       TransportKind::Https,
       "https",
       "dns.example",
       443,
       "/dns-query",
       {"127.0.0.1"},
       "dns.example",
       "https://dns.example:443/dns-query"},
      {"doh with server address",
       StampBuilder(2).lp("127.0.0.1").vlp({kHash}).lp("dns.example").lp("/dns-query").text(),
       TransportKind::Https,
       "https",
       "dns.example",
       443,
       "/dns-query",
       {"127.0.0.1"},
       "dns.example",
       "https://dns.example:443/dns-query"},
      {"doh port from provider name, not server address",
       StampBuilder(2).lp("127.0.0.1:9999").vlp({}).lp("dns.example:4443").lp("/q").text(),
       TransportKind::Https,
       "https",
       "dns.example",
       4443,
       "/q",
       {"127.0.0.1"},
       "dns.example",
       "https://dns.example:4443/q"},
      {"doh without server address",
       StampBuilder(2).lp("").vlp({}).lp("dns.example").lp("/dns-query").text(),
       TransportKind::Https,
       "https",
       "dns.example",
       443,
       "/dns-query",
       {},
       "dns.example",
       "https://dns.example:443/dns-query"},
      {"doh server address of a port alone",
       StampBuilder(2).lp(":443").vlp({}).lp("dns.example").lp("/dns-query").text(),
       TransportKind::Https,
       "https",
       "dns.example",
       443,
       "/dns-query",
       {},
       "dns.example",
       "https://dns.example:443/dns-query"},
      {"doh unicode provider name",
       StampBuilder(2).lp("[::1]").vlp({}).lp("bücher.example").lp("/dns-query").text(),
       TransportKind::Https,
       "https",
       "xn--bcher-kva.example",
       443,
       "/dns-query",
       {"::1"},
       "xn--bcher-kva.example",
       "https://xn--bcher-kva.example:443/dns-query"},
      {"dot",
       StampBuilder(3).lp("127.0.0.1").vlp({kHash, kHash}).lp("dns.example").text(),
       TransportKind::Tls,
       "tls",
       "dns.example",
       853,
       "",
       {"127.0.0.1"},
       "dns.example",
       "tls://dns.example:853"},
      {"doq",
       StampBuilder(4).lp("").vlp({}).lp("dns.example:8853").text(),
       TransportKind::Quic,
       "quic",
       "dns.example",
       8853,
       "",
       {},
       "dns.example",
       "quic://dns.example:8853"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string text : {c.stamp, "SDNS" + c.stamp.substr(4)}) {
      auto parsed = parseResolverAddress(text);
      ASSERT_TRUE(parsed.ok()) << parsed.error().message();
      EXPECT_EQ(parsed->kind, c.kind);
      EXPECT_EQ(parsed->scheme, c.scheme);
      EXPECT_EQ(parsed->host, c.host);
      EXPECT_EQ(parsed->port, c.port);
      EXPECT_EQ(parsed->path, c.path);
      EXPECT_EQ(parsed->fixedIps, c.fixedIps);
      EXPECT_EQ(parsed->providerName, c.providerName);
      EXPECT_EQ(parsed->display(), c.display);
    }
  }
}

TEST(DnsStampTest, DecodesEveryField) {
  std::string text = StampBuilder(2, 0x0102030405060707)
                         .lp("[fe80::1%eth0]:443")
                         .vlp({kHash, std::string(32, '\x33')})
                         .lp("dns.example")
                         .lp("/dns-query")
                         .vlp({"192.0.2.1", "[2001:db8::53]"})
                         .text();
  auto stamp = decodeDnsStamp(text);
  ASSERT_TRUE(stamp.ok()) << stamp.error().message();
  EXPECT_EQ(stamp->protocol, StampProtocol::DoH);
  EXPECT_EQ(stamp->props, 0x0102030405060707u);
  EXPECT_EQ(stamp->serverAddress, "[fe80::1%eth0]:443");
  ASSERT_EQ(stamp->hashes.size(), 2u);
  EXPECT_EQ(stamp->hashes[1], std::vector<uint8_t>(32, 0x33));
  EXPECT_EQ(stamp->providerName, "dns.example");
  EXPECT_EQ(stamp->path, "/dns-query");
  EXPECT_EQ(stamp->bootstrapIps, (std::vector<std::string>{"192.0.2.1", "[2001:db8::53]"}));

  auto pinned = parseResolverAddress(text);
  ASSERT_TRUE(pinned.ok()) << pinned.error().message();
  EXPECT_EQ(pinned->certificateHashes, stamp->hashes);

  auto crypt = decodeDnsStamp(StampBuilder(1, 7).lp("127.0.0.1").lp(kKey).lp("p.example").text());
  ASSERT_TRUE(crypt.ok()) << crypt.error().message();
  EXPECT_EQ(crypt->serverPublicKey, std::vector<uint8_t>(32, 0x11));
  auto address =
      parseResolverAddress(StampBuilder(1, 7).lp("127.0.0.1").lp(kKey).lp("p.example").text());
  ASSERT_TRUE(address.ok());
  EXPECT_EQ(address->serverPublicKey, std::vector<uint8_t>(32, 0x11));
}

struct ErrorCase {
  const char* name;
  std::string stamp;
  std::string error;  // after "failed to parse <stamp>: " unless it is a server address error
  bool wrapped = true;
};

TEST(DnsStampTest, Refusals) {
  const std::string plain = StampBuilder(0).lp("127.0.0.1").text();
  const ErrorCase cases[] = {
      {"empty payload", "sdns://", "stamp is too short"},
      {"unknown protocol", StampBuilder(5).lp("dns.example").lp("/q").text(),
       "unsupported stamp version or protocol"},
      {"relay", StampBuilder(0x81).lp("127.0.0.1:443").text(),
       "unsupported stamp version or protocol"},
      {"shorter than its protocol", "sdns://" + base64UrlText(std::vector<uint8_t>(4, 0)),
       "stamp is too short: len=4"},
      {"field past the end", StampBuilder(0).raw(std::string(1, '\x0a') + "127.0.0.1").text(),
       "invalid stamp"},
      {"dnscrypt without provider name", StampBuilder(1).lp("127.0.0.1").lp(kKey).text(),
       "invalid stamp"},
      {"dnscrypt key of 31 octets",
       StampBuilder(1).lp("127.0.0.1").lp(kKey.substr(1)).lp("2.dnscrypt-cert.example").text(),
       "dnscrypt stamp: provider public key is 31 octets, not 32"},
      {"dnscrypt without key", StampBuilder(1).lp("127.0.0.1").lp("").lp("p.example").text(),
       "dnscrypt stamp: provider public key is 0 octets, not 32"},
      {"dnscrypt empty provider name", StampBuilder(1).lp("127.0.0.1").lp(kKey).lp("").text(),
       "dnscrypt stamp: provider name is empty"},
      {"dnscrypt provider name with a blank",
       StampBuilder(1).lp("127.0.0.1").lp(kKey).lp("2.dnscrypt cert.example").text(),
       "dnscrypt stamp: invalid provider name \"2.dnscrypt cert.example\": bad character ' '"},
      {"dnscrypt provider name not ascii",
       StampBuilder(1)
           .lp("127.0.0.1")
           .lp(kKey)
           .lp("2.dnscrypt-cert.b\xc3\xbc"
               "cher")
           .text(),
       "dnscrypt stamp: invalid provider name \"2.dnscrypt-cert.bücher\": not ASCII"},
      {"dnscrypt provider name with an empty label",
       StampBuilder(1).lp("127.0.0.1").lp(kKey).lp("2..example").text(),
       "dnscrypt stamp: invalid provider name \"2..example\": bad domain name \"2..example\": "
       "bad domain name label \"\": domain name label is empty"},
      {"dnscrypt provider name with a numeric top-level label",
       StampBuilder(1).lp("127.0.0.1").lp(kKey).lp("2.dnscrypt-cert.123").text(),
       "dnscrypt stamp: invalid provider name \"2.dnscrypt-cert.123\": bad domain name "
       "\"2.dnscrypt-cert.123\": bad top-level domain name label \"123\": all octets are numeric"},
      {"certificate hash not of SHA-256",
       StampBuilder(3).lp("").vlp({kHash, std::string(20, 'h')}).lp("dns.example").text(),
       "certificate hash 2 is 20 octets, not 32 (SHA-256)"},
      {"hash list past the end", StampBuilder(3).lp("").raw({'\x82', 'a', 'b', '\x05'}).text(),
       "invalid stamp"},
      {"garbage after end", StampBuilder(0).lp("127.0.0.1").raw("x").text(),
       "invalid stamp (garbage after end)"},
      {"garbage after bootstrap list",
       StampBuilder(3).lp("").vlp({}).lp("dns.example").vlp({"127.0.0.1"}).raw("!").text(),
       "invalid stamp (garbage after end)"},
      {"character outside base64url", plain.substr(0, 10) + "+" + plain.substr(11),
       "illegal base64 data at input byte 3"},
      {"padding", plain + "=",
       "illegal base64 data at input byte " + std::to_string(plain.size() - 7)},
      {"lone last character", plain.substr(0, 7 + 13), "illegal base64 data at input byte 12"},
      {"server address not an ip", StampBuilder(0).lp("dns.example").text(),
       "invalid server stamp address dns.example", false},
      {"plain without server address", StampBuilder(0).lp("").text(),
       "invalid server stamp address ", false},
      {"doh server address a name",
       StampBuilder(2).lp("dns.example:443").vlp({}).lp("dns.example").lp("/q").text(),
       "invalid server stamp address dns.example:443", false},
      {"doh bad provider name", StampBuilder(2).lp("").vlp({}).lp("dns.").lp("/q").text(),
       "invalid address dns.: bad domain name \"dns.\": bad top-level domain name label \"\": "
       "top-level domain name label is empty",
       false},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseResolverAddress(c.stamp);
    ASSERT_FALSE(parsed.ok()) << parsed->display();
    std::string expected = c.wrapped ? "failed to parse " + c.stamp + ": " + c.error : c.error;
    EXPECT_EQ(parsed.error().message(), expected);
  }
}

}  // namespace
}  // namespace tamsevo
