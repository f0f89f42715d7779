// Resolver address texts: the forms that open a client, and the exact texts of those refused.
#include <gtest/gtest.h>

#include <string>

#include "tamsevo/query/address/resolver_address.h"

namespace tamsevo {
namespace {

struct Case {
  const char* name;
  std::string input;
  TransportKind kind;
  const char* host;
  uint16_t port;
  const char* path;
  const char* display;
};

const std::string kLabel64(64, 'x');

TEST(ResolverAddressTest, AcceptedForms) {
  const Case cases[] = {
      {"ipv4", "8.8.8.8", TransportKind::PlainUdp, "8.8.8.8", 53, "", "8.8.8.8:53"},
      {"ipv4 port", "127.0.0.1:5353", TransportKind::PlainUdp, "127.0.0.1", 5353, "",
       "127.0.0.1:5353"},
      {"port zero", "127.0.0.1:0", TransportKind::PlainUdp, "127.0.0.1", 0, "", "127.0.0.1:0"},
      {"bare ipv6", "2001:db8::1", TransportKind::PlainUdp, "2001:db8::1", 53, "",
       "[2001:db8::1]:53"},
      {"bare ipv6 ending like a port", "::1:53", TransportKind::PlainUdp, "::1:53", 53, "",
       "[::1:53]:53"},
      {"bracketed ipv6", "[::1]", TransportKind::PlainUdp, "::1", 53, "", "[::1]:53"},
      {"bracketed ipv6 port", "[2001:db8::1]:5353", TransportKind::PlainUdp, "2001:db8::1", 5353,
       "", "[2001:db8::1]:5353"},
      {"ipv6 zone", "[fe80::1%eth0]:53", TransportKind::PlainUdp, "fe80::1%eth0", 53, "",
       "[fe80::1%eth0]:53"},
      {"ipv6 zone escaped in url", "udp://[fe80::1%25eth0]", TransportKind::PlainUdp,
       "fe80::1%eth0", 53, "", "[fe80::1%eth0]:53"},
      {"host name", "dns.example:54", TransportKind::PlainUdp, "dns.example", 54, "",
       "dns.example:54"},
      {"label of any kind before the last", "a_b c.example", TransportKind::PlainUdp,
       "a_b c.example", 53, "", "a_b c.example:53"},
      {"udp scheme", "udp://127.0.0.1:54", TransportKind::PlainUdp, "127.0.0.1", 54, "",
       "127.0.0.1:54"},
      {"tcp", "tcp://127.0.0.1", TransportKind::PlainTcp, "127.0.0.1", 53, "",
       "tcp://127.0.0.1:53"},
      {"tls", "tls://dns.example", TransportKind::Tls, "dns.example", 853, "",
       "tls://dns.example:853"},
      {"tls drops a path", "tls://dns.example:8853/x", TransportKind::Tls, "dns.example", 8853, "",
       "tls://dns.example:8853"},
      {"quic", "quic://[::1]", TransportKind::Quic, "::1", 853, "", "quic://[::1]:853"},
      {"https in capitals", "HTTPS://dns.example/dns-query", TransportKind::Https, "dns.example",
       443, "/dns-query", "https://dns.example:443/dns-query"},
      {"https query and fragment dropped", "https://127.0.0.1:8443/dns-query?x=1#f",
       TransportKind::Https, "127.0.0.1", 8443, "/dns-query", "https://127.0.0.1:8443/dns-query"},
      {"https without path", "https://dns.example", TransportKind::Https, "dns.example", 443, "",
       "https://dns.example:443"},
      {"https password hidden", "https://user:secret@dns.example/q", TransportKind::Https,
       "dns.example", 443, "/q", "https://user:xxxxx@dns.example:443/q"},
      {"https user alone", "https://user@dns.example/q", TransportKind::Https, "dns.example", 443,
       "/q", "https://user@dns.example:443/q"},
      {"h3 named as https", "h3://dns.example:4443/dns-query", TransportKind::H3, "dns.example",
       4443, "/dns-query", "https://dns.example:4443/dns-query"},
      {"idna name", "https://bücher.example/dns-query", TransportKind::Https,
       "xn--bcher-kva.example", 443, "/dns-query", "https://xn--bcher-kva.example:443/dns-query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseResolverAddress(c.input);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->display(), c.display);
    EXPECT_TRUE(parsed->fixedIps.empty());
  }
}

TEST(ResolverAddressTest, SchemeAndUserInformation) {
  auto parsed = parseResolverAddress("HTTPS://us%40er:p%3Ass@dns.example/dns-query");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->scheme, "https");
  EXPECT_EQ(parsed->user, "us@er");
  EXPECT_EQ(parsed->password, "p:ss");
  EXPECT_EQ(parsed->display(), "https://us%40er:xxxxx@dns.example:443/dns-query");

  auto plain = parseResolverAddress("127.0.0.1");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->scheme, "udp");
  EXPECT_EQ(plain->user, "");
  EXPECT_FALSE(plain->password.has_value());
}

struct ErrorCase {
  const char* name;
  std::string input;
  std::string error;
};

TEST(ResolverAddressTest, RefusedForms) {
  const std::string longName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                               std::string(63, 'c') + "." + std::string(62, 'd');  // 254
  const ErrorCase cases[] = {
      {"http", "http://dns.example/dns-query", "unsupported url scheme: http"},
      {"scheme in lower case", "FTP://dns.example", "unsupported url scheme: ftp"},
      {"port out of range", "127.0.0.1:65536",
       "invalid port 65536: parsing \"65536\": value out of range"},
      {"port not decimal", "tls://dns.example:0x35",
       "invalid port 0x35: parsing \"0x35\": invalid syntax"},
      {"port empty", "dns.example:", "invalid port : parsing \"\": invalid syntax"},
      {"name ending in a dot", "dns.example.",
       "invalid address dns.example.: bad domain name \"dns.example.\": bad top-level domain "
       "name label \"\": top-level domain name label is empty"},
      {"all-digit last label", "1.2.3",
       "invalid address 1.2.3: bad domain name \"1.2.3\": bad top-level domain name label "
       "\"3\": all octets are numeric"},
      {"ipv4 with a leading zero", "udp://01.2.3.4",
       "invalid address 01.2.3.4: bad domain name \"01.2.3.4\": bad top-level domain name "
       "label \"4\": all octets are numeric"},
      {"last label of 64", "tls://dns." + kLabel64,
       "invalid address dns." + kLabel64 + ": bad domain name \"dns." + kLabel64 +
           "\": bad top-level domain name label \"" + kLabel64 +
           "\": top-level domain name label is too long: got 64, max 63"},
      {"inner label of 64", kLabel64 + ".example",
       "invalid address " + kLabel64 + ".example: bad domain name \"" + kLabel64 +
           ".example\": bad domain name label \"" + kLabel64 +
           "\": domain name label is too long: got 64, max 63"},
      {"empty inner label", "a..example",
       "invalid address a..example: bad domain name \"a..example\": bad domain name label \"\": "
       "domain name label is empty"},
      {"name of 254", longName,
       "invalid address " + longName + ": bad domain name \"" + longName +
           "\": domain name is too long: got 254, max 253"},
      {"bad rune", "dns.ex_ample",
       "invalid address dns.ex_ample: bad domain name \"dns.ex_ample\": bad top-level domain "
       "name label \"ex_ample\": bad top-level domain name label rune '_'"},
      {"hyphen at the end", "dns.example-:53",
       "invalid address dns.example-: bad domain name \"dns.example-\": bad top-level domain "
       "name label \"example-\": bad top-level domain name label rune '-'"},
      {"empty host", "udp://:53", "invalid address : bad domain name \"\": domain name is empty"},
      {"ipv6 with empty zone", "[fe80::1%]",
       "invalid address fe80::1%: bad domain name \"fe80::1%\": bad top-level domain name "
       "label \"fe80::1%\": bad top-level domain name label rune ':'"},
      {"idna refused", "tls://☃.example",
       "invalid address ☃.example: bad domain name \"☃.example\": string contains a "
       "disallowed character"},
      {"host checked before scheme", "http://dns.example.",
       "invalid address dns.example.: "
       "bad domain name \"dns.example.\": bad top-level domain name label \"\": top-level "
       "domain name label is empty"},
      {"missing scheme", "://dns.example",
       "failed to parse ://dns.example: missing protocol scheme"},
      {"unclosed bracket hides the password", "https://user:secret@[::1/dns-query",
       "failed to parse https://user:xxxxx@[::1/dns-query: missing ']' in host"},
      {"bad escape", "https://dns.example/%zz",
       "failed to parse https://dns.example/%zz: invalid URL escape \"%zz\""},
      {"control character", "https://dns.example/\n",
       "failed to parse https://dns.example/\n: invalid control character in URL"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseResolverAddress(c.input);
    ASSERT_FALSE(parsed.ok()) << parsed->display();
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

TEST(ResolverAddressTest, PasswordNeverInErrors) {
  for (const char* input :
       {"https://user:secret@dns.example:99999/q", "https://user:secret@dns.example./q",
        "ftp://user:secret@x.example", "https://user:secret@[::1",
        "https://user:se%zzcret@x.example", "user:secret@127.0.0.1", "user:secret@127.0.0.1:53",
        "user:secret@dns.example", "user:se\"cret@127.0.0.1:53", "user:secret@bücher.example"}) {
    auto parsed = parseResolverAddress(input);
    ASSERT_FALSE(parsed.ok()) << input;
    EXPECT_EQ(parsed.error().message().find("secret"), std::string::npos)
        << parsed.error().message();
  }
}

}  // namespace
}  // namespace tamsevo
