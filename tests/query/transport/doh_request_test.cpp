// The DNS-over-HTTPS request rules: the GET request's URL and response bodies turned into
// replies, with passwords hidden in every text.
#include "tamsevo/query/transport/doh_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/message/query_builder.h"

namespace tamsevo {
namespace {

std::vector<uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(DohRequestTest, RequestUrlCarriesTheSingleDnsParameter) {
  struct Case {
    const char* name;
    const char* address;
    const char* url;  // without the encoded query
  };
  const Case cases[] = {
      {"path", "https://dns.example/dns-query", "https://dns.example:443/dns-query?dns="},
      {"empty path", "https://dns.example", "https://dns.example:443/?dns="},
      {"root path", "https://dns.example:8443/", "https://dns.example:8443/?dns="},
      {"query and fragment dropped", "https://127.0.0.1:8443/dns-query?x=1&dns=old#frag",
       "https://127.0.0.1:8443/dns-query?dns="},
      {"ipv6 in brackets", "https://[::1]:8443/q", "https://[::1]:8443/q?dns="},
      {"ipv6 zone escaped", "https://[fe80::1%25eth0]/q", "https://[fe80::1%25eth0]:443/q?dns="},
      {"user information left out", "https://user:secret@dns.example/q",
       "https://dns.example:443/q?dns="},
      {"escapes kept", "HTTPS://dns.example/a%20b/c", "https://dns.example:443/a%20b/c?dns="},
      {"idna host", "https://bücher.example/q", "https://xn--bcher-kva.example:443/q?dns="},
  };
  const std::vector<uint8_t> packed = {0x00, 0x00, 0x01, 0x00, 0xfb, 0xff};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = parseResolverAddress(c.address);
    ASSERT_TRUE(address.ok()) << address.error().message();
    EXPECT_EQ(dohRequestUrl(*address, packed), std::string(c.url) + "AAABAPv_");
  }
}

TEST(DohRequestTest, PathCharactersThatCannotStandInAUrlAreEscaped) {
  ResolverAddress address;
  address.kind = TransportKind::Https;
  address.host = "dns.example";
  address.port = 443;
  address.path = "/a b\"<{|}>\x7f\xc3\xa9";
  EXPECT_EQ(dohRequestUrl(address, {}),
            "https://dns.example:443/a%20b%22%3C%7B%7C%7D%3E%7F%C3%A9?dns=");
}

TEST(DohRequestTest, StatusOtherThan200Fails) {
  EXPECT_TRUE(checkDohStatus(200, "https://dns.example:443/q").ok());
  Status status = checkDohStatus(404, "https://dns.example:443/q");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "expected status 200, got 404 from https://dns.example:443/q");
  EXPECT_FALSE(status.error().isTimeout());
}

// A reply to the HTTPS-record query for example.com., packed with the given ID.
std::vector<uint8_t> packedReply(uint16_t id) {
  dns::Message reply = buildHttpsQuery("example.com");
  reply.Id = id;
  reply.Response = true;
  reply.RecursionAvailable = true;
  auto packed = dns::pack(reply);
  EXPECT_TRUE(packed.ok());
  return packed.ok() ? *packed : std::vector<uint8_t>{};
}

TEST(DohRequestTest, ReplyWithIdZeroIsTaken) {
  auto reply = dohReply(packedReply(0), "https://dns.example:443/q", std::nullopt);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Id, 0);
  EXPECT_TRUE(reply->Response);
  ASSERT_EQ(reply->Question.size(), 1u);
  EXPECT_EQ(reply->Question[0].Name, "example.com.");
}

TEST(DohRequestTest, BodiesThatAreNoAcceptableReply) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    std::optional<std::string> password;
    const char* prefix;  // the error text starts with it
  };
  const std::string from = "unpacking response from https://u:xxxxx@dns.example:443/q: body is ";
  const Case cases[] = {
      {"reply carrying the query's own id", packedReply(0x1234), std::nullopt, "dns: id mismatch"},
      {"empty body", {}, std::nullopt, ""},
      {"text body", bytes("not found"), std::nullopt, ""},
      {"password in the body hidden", bytes("denied for u:hunter2 at https://u:hunter2@h/"),
       "hunter2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = dohReply(c.body, "https://u:xxxxx@dns.example:443/q", c.password);
    ASSERT_FALSE(reply.ok());
    const std::string& text = reply.error().message();
    if (*c.prefix != '\0') {
      EXPECT_EQ(text, c.prefix);
      continue;
    }
    std::string shown = std::string(c.body.begin(), c.body.end());
    if (c.password) shown = "denied for u:xxxxx at https://u:xxxxx@h/";
    ASSERT_TRUE(text.starts_with(from + shown + ": dns: ")) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
}

TEST(DohRequestTest, RedactsPasswordsInLibraryTexts) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> password;
    const char* redacted;
  };
  const Case cases[] = {
      {"no password", "Failed to connect to h port 443", std::nullopt,
       "Failed to connect to h port 443"},
      {"url password without knowing it", "GET https://u:pw@h:443/q", std::nullopt,
       "GET https://u:xxxxx@h:443/q"},
      {"raw password", "login s3cr@t! refused", "s3cr@t!", "login xxxxx refused"},
      {"escaped password", "url https://h/?p=s3cr%40t%21", "s3cr@t!", "url https://h/?p=xxxxx"},
      {"every occurrence", "pw=abc-1 again abc-1", "abc-1", "pw=xxxxx again xxxxx"},
      {"empty password changes nothing", "a:b", "", "a:b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redactSecret(c.text, c.password), c.redacted) << c.name;
  }
}

TEST(DohRequestTest, RedirectTargetsAndTheirOrigins) {
  struct Case {
    const char* name;
    const char* asked;
    const char* location;
    const char* target;  // nullptr: refused
    const char* origin;
  };
  const Case cases[] = {
      {"relative path", "https://127.0.0.1:8443/dns-query?dns=AA", "/hop/1?dns=AA",
       "https://127.0.0.1:8443/hop/1?dns=AA", "https://127.0.0.1:8443"},
      {"relative to the folder", "https://h.test/a/b?dns=AA", "c", "https://h.test/a/c",
       "https://h.test:443"},
      {"absolute to another host", "https://127.0.0.1:8443/q", "https://LocalHost:8443/x",
       "https://LocalHost:8443/x", "https://localhost:8443"},
      {"plain http", "https://h.test/q", "http://h.test/q", "http://h.test/q", "http://h.test:80"},
      {"another scheme", "https://h.test/q", "ftp://h.test/q", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = redirectTarget(c.asked, c.location);
    if (c.target == nullptr) {
      EXPECT_FALSE(target.ok());
      continue;
    }
    ASSERT_TRUE(target.ok()) << target.error().message();
    EXPECT_EQ(*target, c.target);
    auto origin = urlOrigin(*target);
    ASSERT_TRUE(origin.ok()) << origin.error().message();
    EXPECT_EQ(*origin, c.origin);
  }
}

TEST(DohRequestTest, BasicAuthorizationFromTheUserInformation) {
  struct Case {
    const char* address;
    std::optional<std::string> header;
  };
  // RFC 7617's example, a user without password, and none at all.
  const Case cases[] = {
      {"https://Aladdin:open%20sesame@h.test/q", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"https://alice@h.test/q", "Basic YWxpY2U6"},
      {"https://h.test/q", std::nullopt},
  };
  for (const Case& c : cases) {
    auto address = parseResolverAddress(c.address);
    ASSERT_TRUE(address.ok()) << address.error().message();
    EXPECT_EQ(basicAuthorization(*address), c.header) << c.address;
  }
}

TEST(DohRequestTest, Http3AddressesAreNamedAsHttps) {
  auto address = parseResolverAddress("h3://u:secret@127.0.0.1/dns-query");
  ASSERT_TRUE(address.ok()) << address.error().message();
  EXPECT_EQ(dohAddressText(*address), "https://u:xxxxx@127.0.0.1:443/dns-query");
}

}  // namespace
}  // namespace tamsevo
